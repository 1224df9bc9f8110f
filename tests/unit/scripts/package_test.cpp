// The installer packages made around the test build's executable: the .deb as lintian and dpkg
// read it, the .run as another user of a shared prefix meets it.
#include "desktop_process.hpp"
#include "file_contents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using ks::test::eventually;
using ks::test::read_file;
using ks::test::shell_output;

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The permission bits in octal, as ls and chmod write them; "none" when the path is missing.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// The arguments of a desktop entry's Exec value, undone in the format's order: the escapes of a
// string value, then the quoting of arguments, then the field codes (only %% is expected here).
// nullopt for a value a reader must reject.
std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case '\\': text += '\\'; break;
        default: return std::nullopt;
        }
    }
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string unquoted;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;
                char c = text[i];
                if (c == '"') break;
                if (c == '`' || c == '$') return std::nullopt;
                if (c == '\\') {
                    if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos)
                        return std::nullopt;
                    c = text[i];
                }
                unquoted += c;
            }
            ++i;
        } else {
            for (; i < text.size() && text[i] != ' '; ++i) {
                if (reserved.find(text[i]) != std::string_view::npos) return std::nullopt;
                unquoted += text[i];
            }
        }
        if (i < text.size() && text[i++] != ' ') return std::nullopt;
        std::string argument;
        for (std::size_t j = 0; j < unquoted.size(); ++j) {
            if (unquoted[j] == '%' && (++j == unquoted.size() || unquoted[j] != '%')) return std::nullopt;
            argument += unquoted[j];
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// The values of every Exec line of an entry.
std::vector<std::string> exec_values(const std::string& entry) {
    std::vector<std::string> values;
    std::size_t start = 0;
    while (start < entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string::npos) end = entry.size();
        const std::string_view line(entry.data() + start, end - start);
        if (line.starts_with("Exec=")) values.emplace_back(line.substr(5));
        start = end + 1;
    }
    return values;
}

class Packages : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ks-packages-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        int status = -1;
        const std::string log = shell_output(quote(std::string(KS_SOURCE_DIR) + "/scripts/package-assemble.sh") + " " +
                                                 quote(KS_BINARY) + " " + quote((dir / "out").string()) + " 2>&1",
                                             &status);
        ASSERT_EQ(status, 0) << log;
        for (const auto& file : fs::directory_iterator(dir / "out")) {
            if (file.path().extension() == ".deb") deb = file.path();
            if (file.path().extension() == ".run") run = file.path();
        }
        ASSERT_FALSE(deb.empty()) << log;
        ASSERT_FALSE(run.empty()) << log;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs the .run as a person would, with the usual umask, from the folder `from`, with the
    // installer's own arguments; its exit status.
    int install_from(const fs::path& from, const std::vector<std::string>& args, const std::string& before = "") {
        std::string words;
        for (const auto& arg : args) words += " " + quote(arg);
        int status = -1;
        output = shell_output("cd " + quote(from.string()) + " && umask 022 && TMPDIR=" + quote(temp().string()) +
                                  " sh -c " + quote(before + "exec sh \"$0\" --quiet -- \"$@\"") + " " +
                                  quote(run.string()) + words + " 2>&1",
                              &status);
        return status;
    }
    int install(const fs::path& prefix, const std::string& before = "") {
        return install_from(dir, {"--prefix", prefix.string()}, before);
    }
    fs::path temp() {
        fs::create_directories(dir / "tmp");
        return dir / "tmp";
    }

    fs::path dir, deb, run;
    std::string output;
};

TEST_F(Packages, TheDebCarriesItsDocumentsAndLintianFindsNoError) {
    EXPECT_LT(fs::file_size(deb), 3u * 1024 * 1024);

    int status = -1;
    const std::string lintian = shell_output("lintian --fail-on error " + quote(deb.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lintian;
    EXPECT_EQ(lintian.find("E: "), std::string::npos) << lintian;

    const fs::path root = dir / "root";
    ASSERT_EQ(std::system(("dpkg-deb -x " + quote(deb.string()) + " " + quote(root.string())).c_str()), 0);
    const fs::path doc = root / "usr" / "share" / "doc" / "kestrune";
    EXPECT_TRUE(read_file(doc / "copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    // The changelog is in Debian's format: dpkg's own parser reads the package's version from it.
    const std::string version = shell_output("dpkg-deb -f " + quote(deb.string()) + " Version");
    ASSERT_FALSE(version.empty());
    const std::string changelog =
        shell_output("zcat " + quote((doc / "changelog.gz").string()) + " | dpkg-parsechangelog -l - -S Version 2>&1");
    EXPECT_EQ(changelog, version);

    // The HTTP client opens libcurl at run time, so no link names it; the package still must.
    const std::string depends = shell_output("dpkg-deb -f " + quote(deb.string()) + " Depends");
    EXPECT_NE(depends.find("libcurl4 (>= 7.85.0)"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    // An update is installed at exit through pkexec, which Debian 12 ships on its own.
    EXPECT_EQ(shell_output("dpkg-deb -f " + quote(deb.string()) + " Recommends"), "pkexec");
}

TEST_F(Packages, TheRunInstallsForEveryUserOfThePrefixAndPastAFolderPlantedUnderItsName) {
    const fs::path prefix = dir / "shared";
    ASSERT_EQ(install(prefix), 0) << output;
    const struct {
        const char* path;
        const char* mode;
    } modes[] = {
        {"", "0755"},
        {"bin", "0755"},
        {"bin/kestrune", "0755"},
        {"bin/.kestrune.prefix", "0644"},
        {"share", "0755"},
        {"share/applications", "0755"},
        {"share/applications/app.kestrune.desktop.desktop", "0644"},
        {"share/icons", "0755"},
        {"share/icons/hicolor", "0755"},
        {"share/icons/hicolor/256x256", "0755"},
        {"share/icons/hicolor/256x256/apps", "0755"},
        {"share/icons/hicolor/256x256/apps/kestrune.png", "0644"},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(prefix / path), mode) << path;
    // The prefix it installed into, for the program's updates.
    EXPECT_EQ(read_file(prefix / "bin" / ".kestrune.prefix"), prefix.string() + "\n");
    const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
    EXPECT_EQ(exec_values(entry), std::vector<std::string>{'"' + (prefix / "bin" / "kestrune").string() + '"'})
        << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=app.kestrune.desktop\n"), std::string::npos) << entry;

    // Another user can make, in the shared temporary folder, the folder named after the
    // installer's process id before it starts; the installer still extracts and installs.
    const fs::path second = dir / "second";
    ASSERT_EQ(install(second, "mkdir \"$TMPDIR/selfgz$$\" && "), 0) << output;
    EXPECT_TRUE(fs::exists(second / "bin" / "kestrune")) << output;
    // Its own extraction folder is gone again; only the planted one is left.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(temp())) {
        ++left;
        EXPECT_TRUE(entry.path().filename().string().starts_with("selfgz")) << entry.path();
    }
    EXPECT_EQ(left, 1);
}

// A relative prefix names a folder below the one the .run was started in, not below the
// folder it unpacks into and removes again. The prefix is recorded as one absolute path without
// "." or ".." (".." of the root is the root) and without doubled slashes: a ".." after a folder
// that does not exist would otherwise leave that folder made, empty, and the record would name
// the installation only while it stays.
TEST_F(Packages, TheRunRecordsItsPrefixAsOneAbsolutePathAndTakesARelativeOneFromTheFolderItWasStartedIn) {
    const fs::path from = dir / "started here";
    fs::create_directories(from);
    const struct {
        std::vector<std::string> args;
        const char* folder; // the prefix, below `from`
    } cases[] = {
        {{"--prefix", "rel"}, "rel"},
        {{"--prefix=rel2"}, "rel2"},
        {{"--prefix", "./a/../deeper/rel3"}, "deeper/rel3"},
        {{"--prefix", "rel4/./b/..//"}, "rel4"},
        {{"--prefix", "/../.." + from.string() + "//c/../abs/./d/.."}, "abs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ASSERT_EQ(install_from(from, c.args), 0) << output;
        const fs::path prefix = from / c.folder;
        const fs::path program = prefix / "bin" / "kestrune";
        EXPECT_EQ(mode_of(program), "0755") << output;
        const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
        const std::vector<std::string> values = exec_values(entry);
        ASSERT_EQ(values.size(), 1u) << entry;
        EXPECT_EQ(exec_arguments(values[0]), std::vector<std::string>{program.string()}) << values[0];
        EXPECT_EQ(read_file(prefix / "bin" / ".kestrune.prefix"), prefix.string() + "\n");
        EXPECT_TRUE(output.ends_with("Kestrune installed in " + prefix.string())) << output;
    }
    // No folder was made for a name that a ".." took back.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(from)) made.push_back(entry.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"abs", "deeper", "rel", "rel2", "rel4"}));
}

// An empty prefix would name the system's own /bin: it is refused before anything is written.
TEST_F(Packages, TheRunRefusesAnEmptyPrefix) {
    for (const auto& args : {std::vector<std::string>{"--prefix", ""}, std::vector<std::string>{"--prefix="}}) {
        SCOPED_TRACE(args.back());
        const fs::path empty = dir / "empty";
        fs::create_directories(empty);
        EXPECT_NE(install_from(empty, args), 0) << output;
        EXPECT_NE(output.find("the prefix is empty"), std::string::npos) << output;
        EXPECT_TRUE(fs::is_empty(empty)) << output;
    }
}

// In a sticky bin folder, another user's program cannot be renamed over: the installer fails
// and leaves the old program as it was, without its new copy beside it. Only root can make
// another user's files.
TEST_F(Packages, TheRunThatCannotReplaceTheProgramLeavesNoNewCopyBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files can only be made by root";
    const fs::path prefix = dir / "shared";
    const fs::path bin = prefix / "bin";
    fs::create_directories(bin);
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(prefix, fs::perms::all);
    ASSERT_EQ(::chmod(bin.c_str(), 01777), 0);
    std::ofstream(bin / "kestrune") << "the other user's program\n";
    ASSERT_EQ(::chown((bin / "kestrune").c_str(), 65533, 65533), 0);
    const fs::path shared_temp = dir / "shared-tmp";
    fs::create_directories(shared_temp);
    ASSERT_EQ(::chmod(shared_temp.c_str(), 01777), 0);

    int status = -1;
    output =
        shell_output("cd " + quote(shared_temp.string()) + " && umask 022 && TMPDIR=" + quote(shared_temp.string()) +
                         " setpriv --reuid=65534 --regid=65534 --clear-groups sh " + quote(run.string()) +
                         " --quiet -- --prefix " + quote(prefix.string()) + " 2>&1",
                     &status);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("Operation not permitted"), std::string::npos) << output;
    EXPECT_EQ(read_file(bin / "kestrune"), "the other user's program\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(bin)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kestrune"});
}

// A home folder may hold a space, a quote, a % or a $; the menu entry still names the program,
// and the desktop starts it from there.
TEST_F(Packages, TheRunsMenuEntryNamesTheInstalledProgramWhateverThePrefixHolds) {
    const std::string names[] = {
        "Ada's home %u $HOME",
        "say \"hi\" `now` back\\slash \\s $PATH",
        "tab\there\nnext line",
        "key=value 100%",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path prefix = dir / name;
        const fs::path program = prefix / "bin" / "kestrune";
        const fs::path entry = prefix / "share" / "applications" / "app.kestrune.desktop.desktop";
        ASSERT_EQ(install(prefix), 0) << output;
        const std::vector<std::string> values = exec_values(read_file(entry));
        ASSERT_EQ(values.size(), 1u) << read_file(entry);
        // GLib 2.74 looks for the entry's program before it turns %% back into %: a path holding
        // a % is handed to sh, which starts it as its $0.
        const std::vector<std::string> expected =
            name.find('%') == std::string::npos ? std::vector<std::string>{program.string()}
                                                : std::vector<std::string>{"sh", "-c", "exec \"$0\"", program.string()};
        EXPECT_EQ(exec_arguments(values[0]), expected) << values[0];

        int status = -1;
        const std::string validate = shell_output("desktop-file-validate " + quote(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << validate;
        EXPECT_EQ(validate.find("error:"), std::string::npos) << validate;

        const fs::path launched = dir / "launched";
        fs::remove(launched);
        const fs::path stand_in = prefix / "bin" / ".stand-in";
        std::ofstream(stand_in) << "#!/bin/sh\nprintf %s \"$0\" > \"$KS_LAUNCHED\"\n";
        fs::permissions(stand_in, fs::perms::owner_all);
        fs::rename(stand_in, program);
        const std::string gio = shell_output(
            "KS_LAUNCHED=" + quote(launched.string()) + " gio launch " + quote(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << gio;
        EXPECT_TRUE(eventually([&] { return read_file(launched) == program.string(); })) << gio;
    }

    // No escape can write any other control character in an entry: such a prefix is refused
    // before anything is installed.
    const fs::path bell = dir / "bell\a";
    EXPECT_NE(install(bell), 0);
    EXPECT_NE(output.find("control character"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(bell)) << output;
}

} // namespace
