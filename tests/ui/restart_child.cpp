// The child of Application.RestartReExecutesTheProcess: records each run in the file named by
// its first argument; the first run restarts at once, the second after the exit event, the third
// exits.

#include <fstream>
#include <string>

#include "ui/app.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string log = argv[1];
    auto record = [&](const std::string& line) { std::ofstream(log, std::ios::app) << line << "\n"; };
    int runs = 0;
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) runs += line.starts_with("run");
    }
    record("run " + std::to_string(runs));

    korvo::ui::Application app(korvo::appconfig::make_app_context());
    app.on_run_event([&](korvo::ui::Application&, const korvo::ui::RunEvent&) { record("exit event"); });
    app.on_setup([&](korvo::ui::Application& a) -> korvo::Result<void> {
        if (runs == 0) a.restart();  // at once, without the exit event
        if (runs == 1) a.exit_and_restart();
        if (runs >= 2) a.exit(0);
        return {};
    });
    return app.run();
}
