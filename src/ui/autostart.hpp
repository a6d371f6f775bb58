#pragma once
// Start at login through an XDG autostart entry: a desktop entry in the user's autostart folder
// that session managers run when the user logs in. "Enabled" means that the entry exists and is
// not marked "Hidden=true" (the way a session's settings switch an entry off).
//
// Any thread; writers of one entry are serialised by their callers.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::ui {

// "$XDG_CONFIG_HOME/autostart", or "<home>/.config/autostart" when XDG_CONFIG_HOME is unset,
// empty or relative (the base-directory rules).
std::filesystem::path autostart_dir(const char* xdg_config_home, const std::filesystem::path& home);

// The Exec value that starts `program` with no arguments: quoted when the path holds a
// character that the desktop-entry rules reserve, every "%" doubled.
std::string exec_value(const std::filesystem::path& program);

class Autostart {
public:
    // `entry`: the entry file; `program`: what the session starts; `name`: what its settings show.
    Autostart(std::filesystem::path entry, std::filesystem::path program, std::string name);

    // The entry "<package>.desktop" in the user's autostart folder, starting the running program
    // (its absolute path from /proc/self/exe).
    static Result<Autostart> for_user(std::string_view package, std::string name);

    Result<bool> enabled() const;
    // Writes the entry (creating the folder) by a temporary file renamed over the old one.
    Result<void> enable() const;
    // Removes the entry; nothing to do when there is none.
    Result<void> disable() const;

    const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
    std::string name_;
};

}  // namespace korvo::ui
