// The library's one application object. AutoCropDect uses nothing of it.
#include "boundary/module_frame.h"

class CQuorvelApp : public CModuleApp {
public:
    CQuorvelApp() noexcept : CModuleApp(nullptr) {}

    BOOL InitInstance() override {
        CModuleApp::InitInstance();
        return TRUE;
    }
};

CQuorvelApp theApp;
