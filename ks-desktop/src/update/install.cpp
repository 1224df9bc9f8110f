#include "ks/desktop/update/install.hpp"

#include "folder_owners.hpp"
#include "ks/desktop/update/signature.hpp"

#include <ks/base/unique_handle.hpp>
#include <ks/desktop/config/config.hpp>

#include <zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace ks::desktop::update {
namespace {

Error os_error(std::string_view what, int error) {
    return Error(std::string(what) + ": " + std::system_category().message(error) + " (os error " +
                 std::to_string(error) + ")");
}

Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("the installer file cannot be written", errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// A new file in the folder; never an existing one, never through a link.
Result<ks::unique_fd> create_file(int dir, const char* name, mode_t mode) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return os_error(std::string("the file ") + name + " cannot be created", errno);
    return ks::unique_fd(fd);
}

// Whether an entry made on `system` may record a Unix mode, with its file type, in the high half
// of its external attributes: Unix and macOS, and every system whose high half Info-ZIP's unzip
// reads as one (MS-DOS too: some Unix zip programs record their entries as made there).
bool records_unix_mode(zip_uint8_t system) {
    constexpr zip_uint8_t atheos = 30; // no constant of libzip's
    switch (system) {
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_OPENVMS:
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_ATARI_ST:
    case ZIP_OPSYS_VSE: // QDOS for Info-ZIP
    case ZIP_OPSYS_ACORN_RISC:
    case ZIP_OPSYS_BEOS:
    case ZIP_OPSYS_TANDEM:
    case ZIP_OPSYS_OS_X:
    case atheos: return true;
    default: return false;
    }
}

// An entry is taken as a folder when its name ends in a slash and as a regular file otherwise.
// An entry whose recorded mode says link, device or pipe (or the other of the two kinds) is
// refused, since writing it as a plain file would hand a link's target text to the installer's
// start as a program. A mode without a type is taken as it is.
Result<void> check_kind(zip_t* archive, zip_uint64_t index, const std::string& name, bool folder) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return Error(zip_strerror(archive));
    if (!records_unix_mode(system)) return {};
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type == 0 || type == (folder ? S_IFDIR : S_IFREG)) return {};
    return Error("the archive's entry `" + name + "` is not a regular file or a folder");
}

// Extracts every entry below the folder `root`. An entry whose path is absolute or climbs out
// with "..", or that is neither a regular file nor a folder, is refused before anything of it is
// written; folders are made and entered without following links, so no entry can land outside
// the update folder.
Result<void> extract(int root, std::span<const unsigned char> bytes, std::uint64_t max_extracted) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        Error failed(zip_error_strerror(&error));
        zip_error_fini(&error);
        return failed;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        zip_source_free(source);
        Error failed(zip_error_strerror(&error));
        zip_error_fini(&error);
        return failed;
    }
    std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, &zip_discard);
    zip_error_fini(&error);

    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
        if (!raw) return Error(zip_strerror(archive));
        const std::string name(raw);
        std::vector<std::string> parts;
        bool outside = name.empty() || name.front() == '/';
        for (std::size_t start = 0; start <= name.size();) {
            const auto slash = name.find('/', start);
            const auto part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part == "..") outside = true;
            if (!part.empty() && part != ".") parts.push_back(part);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (outside) return Error("the archive's entry `" + name + "` would land outside the update folder");
        const bool folder = name.back() == '/';
        if (auto kind = check_kind(archive, static_cast<zip_uint64_t>(index), name, folder); !kind) return kind;
        if (parts.empty()) continue;

        ks::unique_fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        const std::size_t folders = folder ? parts.size() : parts.size() - 1;
        for (std::size_t i = 0; i < folders; ++i) {
            if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
                return os_error("the folder " + parts[i] + " cannot be created", errno);
            ks::unique_fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return os_error("the folder " + parts[i] + " cannot be opened", errno);
            dir = std::move(next);
        }
        if (folder) continue;

        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
            return Error(zip_strerror(archive));
        auto file = create_file(dir.get(), parts.back().c_str(), 0600);
        if (!file) return file.error();
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
            zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
        if (!entry) return Error(zip_strerror(archive));
        while (true) {
            const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) return Error(zip_file_strerror(entry.get()));
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > max_extracted)
                return Error("the archive's contents are larger than " + std::to_string(max_extracted) + " bytes");
            if (auto written = write_all(
                    file->get(), {reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(n)});
                !written)
                return written;
        }
    }
    return {};
}

// The first regular file at the top of the folder whose extension is exactly "deb" or "run".
Result<std::pair<std::string, PackageKind>> find_installer(int root) {
    ks::unique_fd copy(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return os_error("the update folder cannot be listed", errno);
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) return os_error("the update folder cannot be listed", errno);
    (void)copy.release(); // the stream owns it now
    struct Close {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Close> closer(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        const auto extension = name.substr(dot + 1);
        if (extension != "deb" && extension != "run") continue;
        struct stat info {};
        if (::fstatat(root, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        return std::pair{std::string(name), extension == "deb" ? PackageKind::Deb : PackageKind::Run};
    }
    return Error("binary for the current target not found in the archive");
}

// Makes the archive's .run executable once its first bytes show a program; any other file
// would be handed to a shell by whoever starts it.
Result<void> make_program(int root, const std::string& name) {
    ks::unique_fd file(::openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return os_error("the installer " + name + " cannot be opened", errno);
    std::array<unsigned char, 4> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(file.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("the installer " + name + " cannot be read", errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (recognise({head.data(), got}) != PackageKind::Run)
        return Error("the archive's installer `" + name +
                     "` is not a program: it starts with neither #! nor an ELF header");
    if (::fchmod(file.get(), 0700) != 0) return os_error("the installer cannot be made executable", errno);
    return {};
}

// The folders below its prefix that the .run's installer writes into.
constexpr std::array<std::string_view, 3> installed_folders = {"bin", "share/applications",
                                                               "share/icons/hicolor/256x256/apps"};

// Whether this user may make and replace entries in `folder`, or, while it does not exist, in
// the nearest folder above it that does (the installer makes the rest).
Result<void> writable(const std::filesystem::path& folder) {
    std::filesystem::path at = folder;
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path())
            return os_error("the folder " + at.string() + " cannot be read", errno);
        at = at.parent_path();
    }
    if (!S_ISDIR(info.st_mode)) return Error(at.string() + " is not a folder");
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return os_error("the folder " + at.string() + " cannot be written", errno);
    return {};
}

// Whether this process may remove another user's entry from a sticky folder.
bool overrides_owners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
    return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Whether this user may rename a new file over the entry `name` of `folder`, as the installer
// does, when the entry exists. Write access to the folder is not enough: in a sticky folder only
// the entry's or the folder's owner may replace it, and an immutable or append-only entry, or an
// append-only folder, refuses any rename.
Result<void> replaceable(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path entry = folder / name;
    struct statx dir {};
    struct statx file {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MODE | STATX_UID, &dir) != 0)
        return os_error("the folder " + folder.string() + " cannot be read", errno);
    if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &file) != 0) {
        if (errno == ENOENT) return {};
        return os_error(entry.string() + " cannot be read", errno);
    }
    const auto has = [](const struct statx& info, std::uint64_t attribute) {
        return (info.stx_attributes_mask & info.stx_attributes & attribute) != 0;
    };
    if (has(dir, STATX_ATTR_APPEND)) return Error("the folder " + folder.string() + " is append-only");
    if (has(file, STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND))
        return Error(entry.string() + " is immutable or append-only");
    const uid_t user = ::geteuid();
    if ((dir.stx_mode & S_ISVTX) != 0 && user != file.stx_uid && user != dir.stx_uid && !overrides_owners())
        return Error(entry.string() +
                     " belongs to another user in a sticky folder, where only its owner may replace it");
    return {};
}

// The text as one word of a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_word(std::string_view text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    return word + "'";
}

// What gives a program that left its installation updates again: installing it anew where it
// now is, which writes a record that names it. In a bin folder, that prefix is the folder above.
// The line ends with the command to paste, the .run named as the packaging names it (its
// architecture as uname names the machine, as the feed's keys do) and given the prefix after the
// "--" that ends the package's own options. Out of a bin folder the placeholder is not a word a
// shell would run.
std::string install_again(const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    return "; to get updates again, run the .run package again: sh kestrune-" + std::string(config::version) + "-" +
           Platform::current().arch + ".run -- --prefix " +
           (folder.filename() == "bin" ? shell_word(folder.parent_path().string())
                                       : std::string("<the folder to install into>"));
}

// The prefix in the installation record beside the program, once that prefix's bin/kestrune is
// the running program itself. The record is trusted for nothing else: a record left by another
// installation, or beside a program moved or copied there, names a program that is not this one.
Result<std::filesystem::path> recorded_prefix(const RunningProgram& program) {
    const std::filesystem::path record = program.executable.parent_path() / installation_record_name;
    const auto unusable = [&](std::string_view why) {
        return Error("the installation record `" + record.string() + "` is not usable: " + std::string(why));
    };
    // The installer renames its own file over a link, a pipe or a socket, and names a folder in
    // its way: installing again is what mends each.
    const auto not_a_file = [&](std::string_view why) {
        return Error(unusable(why).message() + install_again(program.executable));
    };
    // Never a link or a pipe: only the file the installer wrote.
    ks::unique_fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT)
            return Error("the running program `" + program.executable.string() +
                         "` was not installed there by a .run package: `" + record.string() + "` does not exist" +
                         install_again(program.executable));
        // O_NOFOLLOW refuses a link, also one that leads nowhere, as a loop of links; a socket
        // cannot be opened at all.
        struct stat entry {};
        if ((error == ELOOP || error == ENXIO) && ::lstat(record.c_str(), &entry) == 0) {
            if (S_ISLNK(entry.st_mode)) return not_a_file("it is a link");
            if (S_ISSOCK(entry.st_mode)) return not_a_file("it is a socket");
        }
        return os_error("the installation record `" + record.string() + "` cannot be read", error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return os_error("the installation record `" + record.string() + "` cannot be read", errno);
    if (!S_ISREG(info.st_mode)) return not_a_file("it is not a regular file");
    // One path of at most PATH_MAX bytes and its newline.
    std::string text(PATH_MAX + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("the installation record `" + record.string() + "` cannot be read", errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.empty()) return unusable("it is empty");
    if (got == PATH_MAX + 1) return unusable("it is longer than a path");
    // A record cut short lacks its newline.
    if (text.back() != '\n') return unusable("it does not end in a newline");
    text.pop_back();
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return unusable("it holds a control character or more than one line");
    if (!text.starts_with('/')) return unusable("it names no absolute folder");
    const std::filesystem::path prefix = text;
    const std::filesystem::path installed = prefix / "bin" / "kestrune";
    // The program itself, not a link to it: the installer would rename over the link.
    const auto names = "the installation record `" + record.string() + "` names the prefix " + prefix.string();
    struct stat found {};
    if (::lstat(installed.c_str(), &found) != 0 && errno != ENOENT && errno != ENOTDIR)
        return os_error(names + ", whose `" + installed.string() + "` cannot be read", errno);
    if (!S_ISREG(found.st_mode) || FileId{found.st_dev, found.st_ino} != *program.file)
        return Error(names + ", whose bin/kestrune is not the running program `" + program.executable.string() + "`" +
                     install_again(program.executable));
    return Result<std::filesystem::path>(boost::system::in_place_value, prefix);
}

// The installer's closing line in the update folder when it is not started at all.
void note_not_started(int root, const Error& why) {
    auto file = create_file(root, std::string(install_log_name).c_str(), 0600);
    if (!file) return;
    const std::string line = "the installer was not started: " + why.message() + "\n";
    (void)write_all(file->get(), {reinterpret_cast<const unsigned char*>(line.data()), line.size()});
}

// Nothing when the file at the program's path is still the one that runs. An installer started
// otherwise would undo what the person did to the installation while the app ran: put a removed
// program back, or put this update over a version installed since.
Result<void> unchanged(const RunningProgram& program) {
    if (program.executable.empty() || !program.file)
        return Error("the installation cannot be checked: the running program's file cannot be read");
    const std::string path = program.executable.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Error("the installation changed while the app ran: `" + path + "` was removed");
        return os_error("the installation cannot be checked: `" + path + "` cannot be read", errno);
    }
    if (FileId{info.st_dev, info.st_ino} != *program.file)
        return Error("the installation changed while the app ran: `" + path + "` is no longer the program that runs");
    return {};
}

} // namespace

RunningProgram RunningProgram::current() {
    RunningProgram program;
    program.bundle_type = Platform::current().bundle_type;
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A program replaced while it runs is named as it was, with this suffix.
    constexpr std::string_view replaced = " (deleted)";
    if (!ec && path.ends_with(replaced)) path.resize(path.size() - replaced.size());
    if (!ec) program.executable = path;
    // The link reaches the file that runs even once no path names it any more.
    struct stat info {};
    if (::stat("/proc/self/exe", &info) == 0) program.file = FileId{info.st_dev, info.st_ino};
    return program;
}

Result<std::filesystem::path> run_installation_prefix(const RunningProgram& program) {
    // The packaging mark tells a program that a .run put in place from a build or from the system
    // package: a .run update started for either would install elsewhere and leave it as it was.
    if (program.bundle_type != "run")
        return Error("the running program is not a .run installation (its bundle type is " + program.bundle_type +
                     "), so a .run update has no installation to replace");
    if (!program.executable.is_absolute() || !program.file)
        return Error("the running program's file cannot be read, so a .run update has no installation to replace");
    // The program's resolved path may differ from the prefix it was installed under (a bin folder
    // that is a link elsewhere): only the installer knew that prefix.
    auto prefix = recorded_prefix(program);
    if (!prefix) return prefix.error();
    // The installer refuses to write where other users can change what it writes.
    for (const auto folder : installed_folders)
        if (auto ok = no_other_user_can_change(*prefix / folder); !ok)
            return Error("the installation in " + prefix->string() +
                         " cannot be replaced safely: " + ok.error().message());
    for (const auto folder : installed_folders)
        if (auto ok = writable(*prefix / folder); !ok)
            return Error("the installation in " + prefix->string() + " cannot be replaced: " + ok.error().message());
    for (const auto name : {std::string_view("kestrune"), installation_record_name})
        if (auto ok = replaceable(*prefix / "bin", name); !ok)
            return Error("the installation in " + prefix->string() + " cannot be replaced: " + ok.error().message());
    return prefix;
}

Result<void> updates_can_install(const RunningProgram& program) {
    if (program.bundle_type != "run") return {};
    if (auto prefix = run_installation_prefix(program); !prefix) return prefix.error();
    return {};
}

std::optional<PackageKind> recognise(std::span<const unsigned char> b) {
    const auto starts = [&](std::initializer_list<unsigned char> prefix) {
        return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    if (starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06}) || starts({0x50, 0x4B, 0x07, 0x08}) ||
        starts({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
        return PackageKind::Zip;
    if (starts({'!', '<', 'a', 'r', 'c', 'h', '>', '\n'})) return PackageKind::Deb;
    if (starts({'#', '!'}) || starts({0x7F, 'E', 'L', 'F'})) return PackageKind::Run;
    return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> installer_command(PackageKind kind, const std::filesystem::path& file,
                                                                   const Settings& settings,
                                                                   const std::filesystem::path& run_prefix) {
    std::vector<std::string> args;
    if (kind == PackageKind::Deb) {
        // The system's package: the privileged package installer, which asks for the
        // administrator's consent itself.
        args = {"apt-get", "install", "-y"};
        if (settings.install_mode == InstallMode::Quiet)
            args.emplace_back("-qq");
        else if (settings.install_mode == InstallMode::Passive)
            args.emplace_back("-q");
        args.push_back(file.string());
        args.insert(args.end(), settings.installer_args.begin(), settings.installer_args.end());
        return {"pkexec", std::move(args)};
    }
    // The self-extracting installer's own switches: --quiet shows nothing, --noprogress shows
    // its messages without the progress bar.
    if (settings.install_mode == InstallMode::Quiet)
        args.emplace_back("--quiet");
    else if (settings.install_mode == InstallMode::Passive)
        args.emplace_back("--noprogress");
    args.insert(args.end(), settings.installer_args.begin(), settings.installer_args.end());
    // The package's own installer takes its arguments after "--"; its last --prefix counts.
    if (std::find(settings.installer_args.begin(), settings.installer_args.end(), "--") ==
        settings.installer_args.end())
        args.emplace_back("--");
    args.emplace_back("--prefix");
    args.push_back(run_prefix.string());
    return {file.string(), std::move(args)};
}

Result<void> install(const Update& update, std::span<const unsigned char> bytes, Launcher& launcher,
                     const InstallOptions& options) {
    // The bytes were checked after the download; they are checked again right before they are
    // written, since they spent the whole run in memory.
    if (auto verified = verify_signature(bytes, update.release.signature, update.release.version,
                                         update.settings.pubkey, update.settings.require_signed_version);
        !verified)
        return verified;
    const auto kind = recognise(bytes);
    if (!kind) return Error("invalid updater binary format");

    std::error_code ec;
    const std::filesystem::path temp =
        options.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.temp_dir;
    if (ec) return os_error("the temporary folder cannot be found", ec.value());
    // A new private folder every time (mode 0700, random suffix, never an existing one).
    const std::string prefix = update.package_name + "-" + update.release.version;
    std::string pattern = (temp / (prefix + "-updater-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return os_error("the update folder cannot be created", errno);
    const std::filesystem::path folder = pattern;
    ks::unique_fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return os_error("the update folder cannot be opened", errno);

    // The installer is started only for the program that runs: no kind is started once the
    // program's path names another file or none, and a .run needs a .run installation to replace.
    // A program marked as the .run's installs nothing without its installation, as at the start:
    // read again now, the program's path shows a move made while the app ran. Otherwise the
    // update folder says why.
    const RunningProgram running = options.running ? *options.running : RunningProgram::current();
    std::filesystem::path run_prefix;
    const auto may_start = [&](PackageKind installer_kind) -> Result<void> {
        Result<void> allowed = unchanged(running);
        if (allowed && (installer_kind == PackageKind::Run || running.bundle_type == "run")) {
            if (auto prefix = run_installation_prefix(running))
                run_prefix = std::move(*prefix);
            else
                allowed = prefix.error();
        }
        if (!allowed) note_not_started(root.get(), allowed.error());
        return allowed;
    };

    std::filesystem::path installer;
    PackageKind installer_kind = *kind;
    if (*kind == PackageKind::Zip) {
        if (auto extracted = extract(root.get(), bytes, options.max_extracted); !extracted) return extracted;
        auto found = find_installer(root.get());
        if (!found) return found.error();
        const auto& [name, found_kind] = *found;
        installer = folder / name;
        installer_kind = found_kind;
        if (auto allowed = may_start(found_kind); !allowed) return allowed;
        if (found_kind == PackageKind::Run)
            if (auto program = make_program(root.get(), name); !program) return program;
    } else {
        if (auto allowed = may_start(*kind); !allowed) return allowed;
        const std::string name = prefix + "-installer" + (*kind == PackageKind::Deb ? ".deb" : ".run");
        auto file = create_file(root.get(), name.c_str(), *kind == PackageKind::Run ? 0700 : 0600);
        if (!file) return file.error();
        if (auto written = write_all(file->get(), bytes); !written) return written;
        if (::close(file->release()) != 0) return os_error("the installer file cannot be written", errno);
        installer = folder / name;
    }

    if (update.before_exit) update.before_exit();
    auto [program, args] = installer_command(installer_kind, installer, update.settings, run_prefix);
    if (auto started = launcher.start(program, args, folder / install_log_name); !started) return started;
    launcher.end_process();
    return {};
}

namespace {

// What the watcher calls, a child of a threaded process, is async-signal-safe: these helpers
// only write and close.
void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_number(int fd, int value) {
    char digits[16];
    std::size_t at = sizeof digits;
    unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    write_text(fd, {digits + at, sizeof digits - at});
}

void close_from_to(int low, int high) {
    if (low <= high) ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0U);
}

// Closes every descriptor above the standard ones except the two kept, which are above them.
void close_all_but(int a, int b) {
    if (a > b) std::swap(a, b);
    close_from_to(3, a - 1);
    close_from_to(a + 1, b - 1);
    close_from_to(b + 1, INT_MAX);
}

// The descriptor moved above the standard ones (which the watcher points elsewhere).
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

[[noreturn]] void report_and_exit(int report, int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The watcher: starts the installer with its output on the log, tells the app whether it
// started, then waits for its end and writes how it ended.
[[noreturn]] void watch(char* const* argv, int log, int report, std::string_view line_start) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // Nothing of the app stays open in the watcher: its sockets and files would outlive it.
    close_all_but(log, report);

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) report_and_exit(report, errno);
    const pid_t installer = ::fork();
    if (installer < 0) report_and_exit(report, errno);
    if (installer == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        // No other descriptor reaches the installer (the pipe to the watcher closes at exec).
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // A program named by its path is started as it is: execvp would hand a file that is no
        // program to /bin/sh. A bare name (the privileged runner) is looked up on PATH.
        if (std::strchr(argv[0], '/'))
            ::execv(argv[0], argv);
        else
            ::execvp(argv[0], argv);
        report_and_exit(started[1], errno);
    }
    ::close(started[1]);
    int error = 0;
    ssize_t n;
    do n = ::read(started[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    if (n == sizeof error) {
        while (::waitpid(installer, nullptr, 0) < 0 && errno == EINTR) {
        }
        report_and_exit(report, error);
    }
    // The installer runs: the app may end now.
    ::close(report);

    int status = 0;
    while (::waitpid(installer, &status, 0) < 0 && errno == EINTR) {
    }
    write_text(log, line_start);
    if (WIFEXITED(status)) {
        write_text(log, WEXITSTATUS(status) == 0 ? "ended: exit code " : "failed: exit code ");
        write_number(log, WEXITSTATUS(status));
    } else {
        write_text(log, "failed: ended by signal ");
        write_number(log, WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    }
    write_text(log, "\n");
    ::_exit(0);
}

} // namespace

Result<void> DetachedLauncher::start(const std::string& program, const std::vector<std::string>& args,
                                     const std::filesystem::path& log_path) {
    // Everything the children need is made before fork: they only call async-signal-safe code.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    const std::string line_start = "the installer `" + command + "` ";

    ks::unique_fd log(above_standard(
        ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600)));
    if (!log) return os_error("the installer's log " + log_path.string() + " cannot be created", errno);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return os_error("the installer cannot be started", errno);
    ks::unique_fd report_read(above_standard(pipe_ends[0]));
    ks::unique_fd report(above_standard(pipe_ends[1]));
    if (!report_read || !report) return os_error("the installer cannot be started", errno);

    const pid_t child = ::fork();
    if (child < 0) return os_error("the installer cannot be started", errno);
    if (child == 0) {
        // This process ends at once, so the watcher belongs to no process of the app.
        const pid_t watcher = ::fork();
        if (watcher < 0) report_and_exit(report.get(), errno);
        if (watcher > 0) ::_exit(0);
        watch(argv.data(), log.get(), report.get(), line_start);
    }
    report.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The watcher closes its end once the installer runs, or reports why it did not start.
    int error = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &error, sizeof error);
    while (n < 0 && errno == EINTR);
    if (n != sizeof error) return {};
    Error failed = os_error("the installer " + program + " cannot be started", error);
    write_text(log.get(), line_start + "could not be started: " + failed.message() + "\n");
    return failed;
}

void DetachedLauncher::end_process() {
    ::_exit(0);
}

} // namespace ks::desktop::update
