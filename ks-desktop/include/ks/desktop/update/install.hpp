#pragma once
// Installing a verified update when the application ends: the package is recognised by its first
// bytes, written into a fresh private folder, and its installer started detached from the app.
//
// On this system the packages are a .deb (installed for the whole system through the privileged
// package installer: pkexec apt-get install -y) and a .run self-extracting installer (installed
// for the user), either as the download itself or inside a zip archive.
#include "ks/desktop/update/error.hpp"
#include "ks/desktop/update/feed.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ks::desktop::update {

// A release waiting to be installed, with everything the install needs.
struct Update {
    Release release;
    Settings settings;                 // public key, signed-version rule, install mode, arguments
    std::string package_name;          // part of the folder and file names
    std::function<void()> before_exit; // the app's clean-up before the installer starts
};

enum class PackageKind { Zip, Deb, Run };

// Recognises the bytes by their first bytes: zip, then .deb ("!<arch>\n"), then .run ("#!" or an
// ELF header); nothing for any other bytes.
[[nodiscard]] std::optional<PackageKind> recognise(std::span<const unsigned char> bytes);

// Starts the installer and ends the app; tests record the command instead.
class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts program with args (each its own argv element; no shell) detached from the app, in
    // a session of its own, with standard input on /dev/null and no other descriptors. Its
    // output and a closing line saying how it ended go to the new file `log`. Returns once
    // the installer runs, without waiting for its end; the error when it cannot start (its text
    // also written to `log` when that file could be made).
    virtual Result<void> start(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& log) = 0;
    // Called once the installer runs: the app ends at once with exit code 0.
    virtual void end_process() = 0;
};

// The real launcher. A watcher process of its own session starts the installer and waits for
// it, so the installer keeps a living parent after the app has ended (the privileged runner
// refuses to serve a process whose parent is gone), then writes the closing line. The watcher
// is started through a process that ends at once, so it belongs to no process of the app.
// A program named by a path is started as it is, never through /bin/sh when it is no program;
// a bare name is looked up on PATH. end_process ends the app with _exit(0).
class DetachedLauncher final : public Launcher {
public:
    Result<void> start(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& log) override;
    [[noreturn]] void end_process() override;
};

// The file in the update folder that holds the installer's output and how it ended.
inline constexpr std::string_view install_log_name = "install.log";

// A file as the system tells files apart.
struct FileId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The running program, as far as an update needs it: the bundle type its package marked it with,
// the path of its executable, and the file that runs, which stays reachable after that path was
// removed or given another file.
struct RunningProgram {
    std::string bundle_type;          // "deb", "run" or "unknown"
    std::filesystem::path executable; // empty when it cannot be read
    std::optional<FileId> file;       // none when it cannot be read
    // This process: its bundle mark and /proc/self/exe (a replaced file's path as it was, and the
    // file itself).
    static RunningProgram current();
};

// The record a .run's installer leaves beside the program in its bin folder: the prefix it
// installed into, as an absolute path on one line. The program finds it from its own file, so
// it still finds it when the bin folder is a link into another folder.
inline constexpr std::string_view installation_record_name = ".kestrune.prefix";

// The prefix of the .run installation the program runs from: a program marked "run" whose
// installation record, beside its file, names a prefix whose bin/kestrune is that very file
// (same device and inode). The error when the program is no such installation (no record, an
// unusable one, or one that names another program: the program was moved or copied since), when
// another user can change a folder on the way to those the installer writes (it refuses them
// too), or when this user cannot replace what the installer replaces: the folders it writes,
// and the program and its record in a sticky bin folder where another user owns them.
[[nodiscard]] Result<std::filesystem::path> run_installation_prefix(const RunningProgram& program);

// Whether an update the feed offers this program could ever install, known before any download.
// The feed answers a program marked as the .run's with a .run, which installs only over a .run
// installation this user can replace; any other program may be answered with a .deb, which any
// program can install. The error says why nothing offered could install.
[[nodiscard]] Result<void> updates_can_install(const RunningProgram& program);

// The program and arguments that install the package at `file`. A .run installs into
// `run_prefix`, given last so that no prefix among the installer arguments wins over it.
std::pair<std::string, std::vector<std::string>> installer_command(PackageKind kind, const std::filesystem::path& file,
                                                                   const Settings& settings,
                                                                   const std::filesystem::path& run_prefix);

struct InstallOptions {
    std::filesystem::path temp_dir;             // the system's temporary folder when empty
    std::uint64_t max_extracted = 512ull << 20; // bound of a zip archive's contents
    std::optional<RunningProgram> running;      // this process when not given
};

// Verifies the bytes again, writes them into a new update folder, runs the before-exit hook and
// starts the installer. A zip archive gives only regular files and folders, and its .run is
// started only when its first bytes show a program (#! or an ELF header). A .run replaces the
// .run installation the program runs from. No installer is started, and the update folder's log
// says why, when the file at the program's path is no longer the one that runs (the
// installation was removed or replaced while the app ran), or for a .run, or any package of a
// program marked as the .run's, without such an installation as the start decided it (the
// program was moved while the app ran).
// Nothing on success (the real launcher does not return then), else the error.
[[nodiscard]] Result<void> install(const Update& update, std::span<const unsigned char> bytes, Launcher& launcher,
                                   const InstallOptions& options = {});

} // namespace ks::desktop::update
