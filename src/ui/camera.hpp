#pragma once
// The window shell's side of the page-screenshot camera: its hidden window is an offscreen
// webview window of the application (a never-shown window cannot be snapshotted), which answers
// its pages' script dialogs itself (previewshot::ViewSpec::on_dialog).
//
// The start-up hands the result to previewshot::Camera::attach. The application must outlive
// the shell and the views it opens. Views are used from capture threads only: every window
// operation is carried to the main thread, and one that the main loop does not run within 15 s
// (the loop has stopped) fails instead of hanging its caller.

#include <memory>

#include "preview/previewshot.hpp"

namespace korvo::ui {

class Application;

std::shared_ptr<previewshot::Shell> camera_shell(Application& app);

}  // namespace korvo::ui
