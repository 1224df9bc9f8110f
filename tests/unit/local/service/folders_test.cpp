// The folder-bindings store: reading and writing folders.json, binding rules, canonical paths,
// and keeping the user's data when the file is bad or cannot be written.
#include "file_contents.hpp"
#include "local_fixture.hpp"
#include "sync_faults.hpp"

#include <ks/base/log.hpp>
#include <ks/local/folders.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using ks::local::BindError;
using ks::local::Binding;
using ks::test::read_file;
using ks::test::TempDir;

namespace {

void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

const char* const origin = "https://acme.example/";
const char* const other = "https://other.example/";

// The store's own lines are read from standard error: logging as the program installs it,
// without colours, showing the store's target only.
class StoreLog : public testing::Environment {
public:
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("KESTRUNE_LOG", "ks_local::folders=warn", 1);
        ks::log::install();
    }
};
const auto* const store_log = testing::AddGlobalTestEnvironment(new StoreLog);

// The store's log lines without their time stamp: " WARN ks_local::folders: message k=v".
std::vector<std::string> store_lines(const std::string& captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        const auto z = line.find("Z ");
        if (line.find(" ks_local::folders: ") != std::string::npos && z != std::string::npos)
            lines.push_back(line.substr(z + 2));
    }
    return lines;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ReadCase {
    const char* what;
    std::string text;
    bool reads;
    std::size_t count;
};

} // namespace

TEST(FoldersFile, ReadsOnlyTheFileFormat) {
    const std::string one = R"({"origin":"https://a/","project":"p","name":"n","path":"/x"})";
    const ReadCase cases[] = {
        {"empty list", "[]", true, 0},
        {"one binding", "[" + one + "]", true, 1},
        {"white space and CR LF between tokens", "\r\n [ \t" + one + " ]\r\n", true, 1},
        {"members in another order", R"([{"path":"/x","name":"n","project":"p","origin":"https://a/"}])", true, 1},
        {"extra member of any value", R"([{"origin":"o","project":"p","name":"n","path":"/x","extra":[1,{}]}])", true,
         1},
        {"array form", R"([["https://a/","p","n","/x"]])", true, 1},
        {"byte-order mark", "\xEF\xBB\xBF[]", false, 0},
        {"missing name", R"([{"origin":"o","project":"p","path":"/x"}])", false, 0},
        {"numeric project", R"([{"origin":"o","project":7,"name":"n","path":"/x"}])", false, 0},
        {"member twice", R"([{"origin":"o","project":"p","name":"n","name":"m","path":"/x"}])", false, 0},
        {"ignored member twice", R"([{"origin":"o","project":"p","name":"n","path":"/x","x":1,"x":[]}])", true, 1},
        {"name repeated inside an ignored member",
         R"([{"origin":"o","project":"p","name":"n","path":"/x","extra":[{"a":1,"a":2}]}])", true, 1},
        {"ignored member nested too deep",
         R"([{"origin":"o","project":"p","name":"n","path":"/x","extra":)" + std::string(200, '[') +
             std::string(200, ']') + "}]",
         false, 0},
        {"array of three", R"([["o","p","n"]])", false, 0},
        {"text after the array", "[] x", false, 0},
        {"an object, not an array", one, false, 0},
        {"empty file", "", false, 0},
    };
    for (const auto& c : cases) {
        auto list = ks::local::parse_folders(c.text);
        EXPECT_EQ(list.has_value(), c.reads) << c.what;
        if (list) {
            EXPECT_EQ(list->size(), c.count) << c.what;
        }
    }
    auto array_form = ks::local::parse_folders(R"([["https://a/","p","n","/x"]])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->front(), (Binding{"https://a/", "p", "n", "/x"}));
}

TEST(FoldersFile, WritesPrettyTextWithoutFinalLineFeed) {
    std::vector<Binding> list{{"https://a.example/", "p1", "Größe \"x\"", "/home/u/a\\b"},
                              {"http://localhost:3000/", "p2", "n", "/tmp"}};
    EXPECT_EQ(ks::local::folders_text(list).value(), "[\n"
                                                     "  {\n"
                                                     "    \"origin\": \"https://a.example/\",\n"
                                                     "    \"project\": \"p1\",\n"
                                                     "    \"name\": \"Größe \\\"x\\\"\",\n"
                                                     "    \"path\": \"/home/u/a\\\\b\"\n"
                                                     "  },\n"
                                                     "  {\n"
                                                     "    \"origin\": \"http://localhost:3000/\",\n"
                                                     "    \"project\": \"p2\",\n"
                                                     "    \"name\": \"n\",\n"
                                                     "    \"path\": \"/tmp\"\n"
                                                     "  }\n"
                                                     "]");
    EXPECT_EQ(ks::local::folders_text({}).value(), "[]");
    EXPECT_EQ(ks::local::parse_folders(*ks::local::folders_text(list)).value(), list);
}

class FolderStore : public ::testing::Test {
protected:
    fs::path file() const { return dir.path / "data" / "folders.json"; }
    fs::path make(const std::string& name) {
        fs::create_directories(dir.path / name);
        return fs::canonical(dir.path / name);
    }
    TempDir dir;
};

TEST_F(FolderStore, MissingFileIsEmptyAndFirstBindCreatesIt) {
    auto store = ks::local::load_folders(file());
    EXPECT_TRUE(store.bindings_for(origin).empty());
    EXPECT_FALSE(fs::exists(dir.path / "data"));
    const auto a = make("a");
    auto bound = store.bind(origin, "p1", "One", a);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, (Binding{origin, "p1", "One", a}));
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value(), std::vector<Binding>{*bound});
    EXPECT_EQ(names_in(dir.path / "data"), std::vector<std::string>{"folders.json"});
}

TEST_F(FolderStore, BindingRules) {
    auto store = ks::local::load_folders(file());
    const auto a = make("a"), b = make("b"), inner = make("a/inner");
    ASSERT_TRUE(store.bind(origin, "p1", "One", a));
    ASSERT_TRUE(store.bind(other, "q1", "Other", b));
    const auto before = read_file(file());

    // A folder held by another project, of this or of another organization.
    for (auto [o, p] : {std::pair{origin, "p2"}, std::pair{other, "p1"}}) {
        auto taken = store.bind(o, p, "Two", a);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), a.string() + " is already bound to One");
    }
    EXPECT_EQ(read_file(file()), before);

    // Only equal paths conflict.
    ASSERT_TRUE(store.bind(origin, "p2", "Inner", inner));
    // A project that gets a new folder keeps only that one, at the end.
    const auto c = make("c");
    ASSERT_TRUE(store.bind(origin, "p1", "One", c));
    EXPECT_EQ(store.bindings_for(origin),
              (std::vector<Binding>{{origin, "p2", "Inner", inner}, {origin, "p1", "One", c}}));
    // The same folder again: allowed, moves to the end, takes the new name.
    ASSERT_TRUE(store.bind(origin, "p2", "Renamed", inner));
    EXPECT_EQ(store.bindings_for(origin),
              (std::vector<Binding>{{origin, "p1", "One", c}, {origin, "p2", "Renamed", inner}}));
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value().size(), 3u);
    // Origins compare byte for byte.
    EXPECT_TRUE(store.bindings_for("https://acme.example").empty());
}

TEST_F(FolderStore, NotAFolderNamesThePathAsGiven) {
    auto store = ks::local::load_folders(file());
    spit(dir.path / "file.txt", "x");
    for (const fs::path& given : {dir.path / "file.txt", dir.path / "missing", fs::path()}) {
        auto r = store.bind(origin, "p", "n", given);
        ASSERT_FALSE(r);
        ASSERT_TRUE(std::holds_alternative<BindError::NotAFolder>(r.error().kind));
        EXPECT_EQ(r.error().message(), given.string() + " is not a folder");
    }
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FolderStore, CanonicalPathsThroughDotDotAndLinks) {
    auto store = ks::local::load_folders(file());
    const auto a = make("a");
    make("a/sub");
    fs::create_directory_symlink(a, dir.path / "link");
    auto bound = store.bind(origin, "p", "n", dir.path / "a" / "sub" / "..");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->path, a);
    for (const fs::path& form : {a, dir.path / "link", dir.path / "a" / "sub" / "..", dir.path / "link" / "."}) {
        auto found = store.project_for_folder(origin, form.native());
        ASSERT_TRUE(found) << form;
        EXPECT_EQ(*found, "p");
    }
    EXPECT_FALSE(store.project_for_folder(other, a.native()));
    // Through a link, the link's target is what is stored and what conflicts.
    auto through_link = store.bind(origin, "q", "Q", dir.path / "link");
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(std::holds_alternative<BindError::Taken>(through_link.error().kind));
    fs::remove_all(a);
    EXPECT_FALSE(store.project_for_folder(origin, a.native()));
    EXPECT_FALSE(store.project_for_folder(origin, (dir.path / "link").native()));
}

TEST_F(FolderStore, UnbindAlwaysRewritesTheFile) {
    auto store = ks::local::load_folders(file());
    ASSERT_TRUE(store.unbind(origin, "nothing"));
    EXPECT_EQ(read_file(file()), "[]");
    const auto a = make("a");
    ASSERT_TRUE(store.bind(origin, "p", "n", a));
    ASSERT_TRUE(store.bind(other, "p", "n", make("b")));
    ASSERT_TRUE(store.unbind(origin, "p"));
    EXPECT_TRUE(store.bindings_for(origin).empty());
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value().size(), 1u);
}

// A file that does not read is kept aside before the first save replaces it, under the first
// free name: a copy kept by an earlier start stays as it is. One WARN names both paths.
TEST_F(FolderStore, UnreadableFileIsKeptAsideBeforeItIsReplaced) {
    const std::string damaged = R"([{"origin":"https://acme.example/","project":"p","name":"n","path":"/x"},])";
    const auto data = dir.path / "data";
    spit(file(), damaged);
    spit(data / "folders.json.bad", "older");
    auto store = ks::local::load_folders(file());
    EXPECT_TRUE(store.bindings_for(origin).empty());
    EXPECT_EQ(read_file(file()), damaged); // reading changes nothing

    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.bind(origin, "p", "n", make("a")));
    // Only the first save moves a file aside.
    ASSERT_TRUE(store.unbind(origin, "p"));
    const auto lines = store_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines,
              std::vector<std::string>{" WARN ks_local::folders: folders.json did not read and was kept aside path=" +
                                       file().string() + " kept=" + (data / "folders.json.bad.2").string()});
    EXPECT_EQ(read_file(data / "folders.json.bad"), "older");
    EXPECT_EQ(read_file(data / "folders.json.bad.2"), damaged);
    EXPECT_EQ(read_file(file()), "[]");

    // The next start with a bad file again keeps it as well.
    spit(file(), "not json");
    auto again = ks::local::load_folders(file());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(again.unbind(origin, "p"));
    EXPECT_EQ(store_lines(testing::internal::GetCapturedStderr()).size(), 1u);
    EXPECT_EQ(read_file(data / "folders.json.bad.3"), "not json");
    EXPECT_EQ(names_in(data), (std::vector<std::string>{"folders.json", "folders.json.bad", "folders.json.bad.2",
                                                        "folders.json.bad.3"}));
}

// A bound folder's path, asked as it was bound, is judged by where it leads now: once the
// folder or one above it is a link, the project is the one bound where the link leads.
TEST_F(FolderStore, ABoundPathThatNowLeadsThroughALinkIsJudgedByWhereItLeads) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& bound, const fs::path& other)> change;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"the folder became a link to an unbound folder",
         [&](const fs::path& bound, const fs::path&) {
             fs::rename(bound, bound.parent_path() / "moved");
             fs::create_directory_symlink(make("elsewhere"), bound);
         },
         std::nullopt},
        {"a folder above it became a link to one holding a folder of the same name",
         [&](const fs::path& bound, const fs::path&) {
             const fs::path above = bound.parent_path();
             fs::rename(above, above.parent_path() / "moved");
             make("twin/a");
             fs::create_directory_symlink(dir.path / "twin", above);
         },
         std::nullopt},
        {"the folder became a link to a folder bound to another project",
         [&](const fs::path& bound, const fs::path& other) {
             fs::rename(bound, bound.parent_path() / "moved");
             fs::create_directory_symlink(other, bound);
         },
         "q"},
        {"nothing changed", [](const fs::path&, const fs::path&) {}, "p"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path / "x");
        for (const char* name : {"moved", "elsewhere", "twin", "other"}) fs::remove_all(dir.path / name);
        fs::remove(file());
        auto store = ks::local::load_folders(file());
        const auto bound = make("x/a"), other = make("other");
        ASSERT_TRUE(store.bind(origin, "p", "n", bound));
        ASSERT_TRUE(store.bind(origin, "q", "m", other));
        c.change(bound, other);
        EXPECT_EQ(store.project_for_folder(origin, bound.native()), c.found) << c.what;
    }
}

// A failed write changes nothing in memory: the folder does not count as bound.
TEST_F(FolderStore, FailedSaveKeepsTheFormerList) {
    auto store = ks::local::load_folders(file());
    const auto a = make("a"), b = make("b");
    ASSERT_TRUE(store.bind(origin, "p", "n", a));
    const auto before = read_file(file());
    {
        sync_faults::Guard failing(sync_faults::Fail::Files); // the new content never reaches the disk
        auto bound = store.bind(origin, "q", "m", b);
        ASSERT_FALSE(bound);
        EXPECT_TRUE(std::holds_alternative<BindError::Io>(bound.error().kind));
        EXPECT_EQ(bound.error().message(), "Input/output error (os error 5)");
        EXPECT_FALSE(store.project_for_folder(origin, b.native()));
        auto unbound = store.unbind(origin, "p");
        ASSERT_FALSE(unbound);
        EXPECT_TRUE(store.project_for_folder(origin, a.native()));
    }
    EXPECT_EQ(store.bindings_for(origin), (std::vector<Binding>{{origin, "p", "n", a}}));
    EXPECT_EQ(read_file(file()), before);
    // No temporary file is left behind.
    EXPECT_EQ(names_in(dir.path / "data"), std::vector<std::string>{"folders.json"});

    ASSERT_TRUE(store.bind(origin, "q", "m", b));
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value().size(), 2u);
}

// Once folders.json was replaced, the list follows it even when flushing the folder fails
// afterwards: the change is answered as made and the failure is a WARN.
TEST_F(FolderStore, AFailureAfterTheFileWasReplacedKeepsTheChange) {
    auto store = ks::local::load_folders(file());
    const auto a = make("a"), b = make("b");
    ASSERT_TRUE(store.bind(origin, "p", "n", a));

    testing::internal::CaptureStderr();
    {
        sync_faults::Guard failing(sync_faults::Fail::Folders);
        auto bound = store.bind(origin, "q", "m", b);
        ASSERT_TRUE(bound) << bound.error().message();
        EXPECT_EQ(*bound, (Binding{origin, "q", "m", b}));
        ASSERT_TRUE(store.unbind(origin, "p"));
    }
    const auto lines = store_lines(testing::internal::GetCapturedStderr());
    const std::string warn =
        " WARN ks_local::folders: folders.json was replaced but may not survive a crash path=" + file().string() +
        " err=Input/output error (os error 5)";
    EXPECT_EQ(lines, (std::vector<std::string>{warn, warn}));
    // Memory and file agree.
    const std::vector<Binding> expected{{origin, "q", "m", b}};
    EXPECT_EQ(store.bindings_for(origin), expected);
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value(), expected);
    EXPECT_TRUE(store.project_for_folder(origin, b.native()));
    EXPECT_FALSE(store.project_for_folder(origin, a.native()));
    // The folder held by q is taken for every other project.
    EXPECT_FALSE(store.bind(origin, "p", "n", b));
}

// Stored paths compare in their lexically normal form: a trailing "/", a "." segment or a
// doubled separator written by hand neither hides the folder nor lets it be bound twice.
TEST_F(FolderStore, HandWrittenPathFormsStillMatch) {
    const auto a = make("a"), b = make("b"), c = make("c");
    const std::vector<Binding> written{{origin, "p1", "One", a.string() + "/"},
                                       {origin, "p2", "Two", b.parent_path().string() + "/./b//"},
                                       {origin, "p3", "Three", c.parent_path().string() + "//c"}};
    spit(file(), *ks::local::folders_text(written));
    auto store = ks::local::load_folders(file());
    EXPECT_EQ(store.bindings_for(origin), written); // listed as they stand in the file
    const std::pair<fs::path, const char*> found[] = {{a, "p1"}, {b, "p2"}, {c, "p3"}};
    for (const auto& [folder, project] : found) {
        auto found_project = store.project_for_folder(origin, folder.native());
        ASSERT_TRUE(found_project) << folder;
        EXPECT_EQ(*found_project, project);
        auto taken = store.bind(other, "q", "Q", folder);
        ASSERT_FALSE(taken) << folder;
        EXPECT_TRUE(std::holds_alternative<BindError::Taken>(taken.error().kind)) << taken.error().message();
    }
    // Names still differ by their letters, case included.
    const auto upper = make("A");
    EXPECT_FALSE(store.project_for_folder(origin, upper.native()));
    EXPECT_TRUE(store.bind(other, "q", "Q", upper));
}

// A folder text with a NUL is no folder: the system would see only the part before it.
TEST_F(FolderStore, APathWithANulIsNoFolder) {
    auto store = ks::local::load_folders(file());
    const auto a = make("a");
    ASSERT_TRUE(store.bind(origin, "p", "n", a));
    const fs::path cut(a.string() + std::string("\0junk", 5));
    EXPECT_FALSE(store.project_for_folder(origin, cut.native()));
    auto bound = store.bind(origin, "q", "m", cut);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(std::holds_alternative<BindError::NotAFolder>(bound.error().kind));
    EXPECT_EQ(store.bindings_for(origin).size(), 1u);
}

// A folder whose name is not valid UTF-8 never enters the list, so later saves still work.
TEST_F(FolderStore, PathThatIsNotTextIsRefusedBeforeAnyChange) {
    auto store = ks::local::load_folders(file());
    const fs::path odd = dir.path / "bad\xFFname";
    fs::create_directories(odd);
    auto r = store.bind(origin, "p", "n", odd);
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<BindError::Io>(r.error().kind));
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_TRUE(store.bindings_for(origin).empty());
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(store.bind(origin, "q", "m", make("fine")));
    EXPECT_EQ(ks::local::parse_folders(read_file(file())).value().size(), 1u);
    // Shown with U+FFFD where the name is not text.
    spit(dir.path / "bad\xFE"
                    "file",
         "x");
    auto not_folder = store.bind(origin, "p", "n",
                                 dir.path / "bad\xFE"
                                            "file");
    EXPECT_EQ(not_folder.error().message(), (dir.path / "bad").string() + "\xEF\xBF\xBD" + "file is not a folder");
}
