// Install as a Linux program: the class library's application around the entry, its message boxes written
// to standard error (there is no window system to show them).
#include <cstdio>
#include <string>

#include "launcher/install.h"
#include "vcl/forms.h"

namespace {

class StandardErrorBoxes : public vcl::UiHost {
  public:
    int MessageBox(const vcl::MessageBoxRequest& request) override {
        std::fprintf(stderr, "%s: %s\n", request.Caption.c_str(), request.Text.c_str());
        return vcl::DefaultAnswer(request.Flags);
    }
    void RunModal(vcl::TForm&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    vcl::TApplication application;
    StandardErrorBoxes boxes;
    vcl::UiHost* previous = vcl::SetUiHost(&boxes);
    vcl::SetCommandLine(argc, argv);
    std::string commandLine;
    const int code =
        launcher::WinMain(win::GetModuleHandleA(nullptr), 0, commandLine.data(), vcl::SW_SHOWNORMAL);
    vcl::SetUiHost(previous);
    return code;
}
