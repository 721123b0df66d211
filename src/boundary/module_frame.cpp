#include "boundary/module_frame.h"

namespace {

// The module's application object, set while it exists.
CModuleApp* g_moduleApp = nullptr;

#ifdef QUORVEL_FRAME_PROBE
// Test build only: each step of the frame's life is reported to the host
// program, which exports QuorvelFrameEvent, so that a test can see their order.
void Report(const char* event) {
    using Sink = void(__cdecl*)(const char*);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(nullptr), "QuorvelFrameEvent");
    if (proc != nullptr) reinterpret_cast<Sink>(reinterpret_cast<void (*)()>(proc))(event);
}
#else
void Report(const char*) {}
#endif

}  // namespace

CModuleApp::CModuleApp(const wchar_t* appName) noexcept : appName_(appName) {
    g_moduleApp = this;
    Report(appName == nullptr ? "construct unnamed" : "construct named");
}

CModuleApp::~CModuleApp() {
    if (g_moduleApp == this) g_moduleApp = nullptr;
    Report("destroy");
}

BOOL CModuleApp::InitInstance() {
    Report("base InitInstance");
    return TRUE;
}

// The C++ runtime's DLL start-up has constructed the global objects before it
// calls this, and destroys them after the detach call returns.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH || g_moduleApp == nullptr) return TRUE;
    const BOOL ok = g_moduleApp->InitInstance();
    Report(ok ? "attach TRUE" : "attach FALSE");
    return ok ? TRUE : FALSE;
}
