// The module frame of the Windows DLL: the least of an application-object base
// that the library's one application object needs. The object registers itself
// when the C++ runtime constructs it at load, the DLL's entry point runs its
// InitInstance once when the process attaches, and the runtime destroys it at
// unload. The library makes no window and pumps no messages, so there is no
// message routing here and no message map to add to.
#ifndef QUORVEL_BOUNDARY_MODULE_FRAME_H
#define QUORVEL_BOUNDARY_MODULE_FRAME_H

#include <windows.h>

class CModuleApp {
public:
    explicit CModuleApp(const wchar_t* appName) noexcept;
    CModuleApp(const CModuleApp&) = delete;
    CModuleApp& operator=(const CModuleApp&) = delete;
    virtual ~CModuleApp();

    // Runs once when the process attaches the DLL; FALSE makes the load fail.
    virtual BOOL InitInstance();

    const wchar_t* AppName() const noexcept { return appName_; }

private:
    const wchar_t* appName_;
};

#endif
