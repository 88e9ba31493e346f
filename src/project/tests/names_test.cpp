/*
 * Checks the rules for project names and the file operations built on them: validating,
 * sanitizing, listing, choosing a free name, copying in, locating, deleting and renaming. Names
 * are compared by a trimmed, lower-case key, so the tests put files that differ only in letter
 * case side by side, which needs a case-sensitive file system. The functions take their folder as
 * an argument, and each test gives them a scratch folder of its own instead of touching the
 * environment. Where a file must survive untouched, its inode is compared as well as its bytes.
 */
#include "project/names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/scratch.hpp"
#include "util/utf8.hpp"

namespace kv::project {
namespace {

namespace fs = std::filesystem;

// An owned string, so the tables below can hold it beside names and other error texts.
const std::string kRule(kProjectNameRule);

// ---- fixtures ----

using test::get;
using test::put;
using test::ScratchDir;
using test::SealedFolder;

// Identifies the file itself: a copy written anew and renamed into place would have the same name
// and bytes but another inode.
ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename());
    // A directory is read in no fixed order. This sort goes by bytes, so capitals come before
    // small letters: "SHOW 3" before "Show 2".
    std::sort(out.begin(), out.end());
    return out;
}

// Repeats a whole piece, so that a character of several bytes can be counted as one;
// std::string(n, c) repeats a single byte.
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s;
}

// Builds the exact refusal text for a name that is already trimmed, as the "  PRN  " row below
// expects.
std::string reserved(std::string_view name) {
    // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
    // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    return "\"" + std::string(name) + "\" is a name Windows keeps for itself";
#pragma GCC diagnostic pop
}

// ---- the name rule ----

TEST(ProjectNameRule, ValidateTable) {
    struct Case {
        std::string text;
        std::string want;  // the accepted name, or the error text
        bool ok;
    };
    // White space at the ends is trimmed first, and the rest is judged: " .show " fails for its
    // dot, not for its spaces. Length counts characters, so 64 two-byte letters pass. A reserved
    // word is recognised in any letter case in the part before the first dot, even with a space
    // after it, as in "con .old"; "COM10" and "xcon" only resemble one. The literal with \x7f is
    // split because the hex escape would otherwise swallow the following b, and the one with a NUL
    // needs its explicit length.
    const std::vector<Case> cases = {
        {"Show", "Show", true},
        {"  Show  ", "Show", true},
        {"\u3000Show\u00a0", "Show", true},  // White_Space beyond ASCII is trimmed too
        {"a.b", "a.b", true},
        {"", kRule, false},
        {"   ", kRule, false},
        {".show", kRule, false},
        {"show.", kRule, false},
        {" .show ", kRule, false},
        {" show. ", kRule, false},
        {repeat("a", 64), repeat("a", 64), true},
        {repeat("a", 65), kRule, false},
        {repeat("\u00e9", 64), repeat("\u00e9", 64), true},  // characters, not bytes
        {repeat("\u00e9", 65), kRule, false},
        {"a:b", kRule, false},
        {"a|b", kRule, false},
        {"a\tb", kRule, false},
        {"a\u0085b", kRule, false},  // a C1 control inside the name
        {"a\x7f"
         "b",
         kRule, false},
        {"a/b", kRule, false},
        {"a\\b", kRule, false},
        {"a\"b", kRule, false},
        {"a*b", kRule, false},
        {"a?b", kRule, false},
        {"a<b", kRule, false},
        {"a>b", kRule, false},
        {std::string("a\0b", 3), kRule, false},
        {"a\xff", kRule, false},  // not UTF-8
        {"COM1.txt", reserved("COM1.txt"), false},
        {"com0", reserved("com0"), false},
        {"Lpt9", reserved("Lpt9"), false},
        {"nul", reserved("nul"), false},
        {"con .old", reserved("con .old"), false},
        {"  PRN  ", reserved("PRN"), false},
        {"aux.a.b", reserved("aux.a.b"), false},
        {"COM10", "COM10", true},
        {"CONSOLE", "CONSOLE", true},
        {"CO N", "CO N", true},
        {"COMx", "COMx", true},
        {"xcon", "xcon", true},
    };
    for (const auto& c : cases) {
        auto r = validate_project_name(c.text);
        // The outcome is settled first, so the next line compares an accepted name with a name or
        // an error with an error.
        ASSERT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << "'" << c.text << "'";
    }
}

TEST(ProjectNameRule, RuleMessageIsExact) {
    // The other tests compare against the constant itself, so this is the one place that notices a
    // change in its wording.
    EXPECT_EQ(kRule,
              "A project name is up to 64 characters, without / \\ : * ? \" < > | or a dot at "
              "either end");
}

TEST(ProjectNameRule, SanitizeTable) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Forbidden printable characters become hyphens, control characters vanish, and a text with
    // nothing left becomes "Imported". A reserved word gets its hyphen right before the first dot,
    // so "con .old" turns into "con -.old". That hyphen counts towards the limit: "CON." with 61
    // letters b comes out as "CON-." with 59, which is 5 + 59 = 64 characters. After a cut the end
    // is trimmed again, so 63 letters a, a space and a b leave just the 63 letters.
    const std::vector<Case> cases = {
        {"a/b:c", "a-b-c"},
        {"  ..x..  ", "x"},
        {"...", "Imported"},
        {"", "Imported"},
        {"\t\n\x01", "Imported"},
        {"con", "con-"},
        {"CON.old", "CON-.old"},
        {"con .old", "con -.old"},
        {"COM1.txt", "COM1-.txt"},
        {repeat("a", 70), repeat("a", 64)},
        {"Show\x01\x02", "Show"},
        {"a\tb", "ab"},
        {"Live \"Main\" <2024>?", "Live -Main- -2024--"},
        {repeat("a", 63) + " b", repeat("a", 63)},  // the cut leaves a space at the end
        {"x\xff"
         "y",
         "x\xef\xbf\xbdy"},  // a stray byte becomes U+FFFD
        {"Show.kvproject", "Show.kvproject"},
        {"\u00a0.\u2003name.\u3000", "name"},
        {"CON." + repeat("b", 61), "CON-." + repeat("b", 59)},
    };
    for (const auto& c : cases) {
        const std::string got = sanitize_project_name(c.text);
        EXPECT_EQ(got, c.want) << "'" << c.text << "'";
        // The result must pass the rule and come back unchanged; if validation still trimmed
        // something, the caller would hold a name other than the stored one.
        auto checked = validate_project_name(got);
        ASSERT_TRUE(checked.ok()) << "'" << got << "': " << checked.error();
        EXPECT_EQ(*checked, got);
        EXPECT_EQ(sanitize_project_name(got), got) << "not idempotent for '" << c.text << "'";
    }
}

// Random texts from pieces that the rule cares about: whatever comes in, the sanitiser's result
// passes the rule, is its own result, and keeps within 64 characters.
TEST(ProjectNameRule, SanitizerPropertyOnRandomTexts) {
    // Chosen to collide: dots and spaces that trimming exposes, reserved words that a cut or a
    // removed character can bring about, control characters, and bytes that are not valid UTF-8.
    // The NUL is built by count, since a literal would end at it.
    const std::vector<std::string> pieces = {
        "a",      "Z",      "0",          "9",      " ",      "  ",     ".",
        "..",     "-",      "/",          "\\",     ":",      "*",      "?",
        "\"",     "<",      ">",          "|",      "\t",     "\n",     std::string(1, '\0'),
        "\x1f",   "\x7f",   "\u0085",     "\u009f", "\u00a0", "\u2003", "\u3000",
        "\u00e9", "\u03a3", "\U0001F50A", "\xff",   "\xc3",   "con",    "CON",
        "com1",   "LPT9",   "nul",        "aux",    "prn",    "Show",   "\u200b",
        "\ufeff",
    };
    // A fixed seed repeats the same texts on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Up to 90 pieces, some of several characters, go well past the limit of 64; a length of 0
    // gives the empty text.
    std::uniform_int_distribution<int> length(0, 90);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text += pieces[pick(rng)];
        const std::string got = sanitize_project_name(text);
        auto checked = validate_project_name(got);
        // The fatal checks stop at the first bad text instead of reporting thousands of them.
        ASSERT_TRUE(checked.ok()) << "from '" << text << "' got '" << got << "'";
        ASSERT_EQ(*checked, got) << "from '" << text << "'";
        ASSERT_EQ(sanitize_project_name(got), got) << "from '" << text << "'";
        ASSERT_LE(utf8::count(got), kProjectNameMaxChars);
    }
}

TEST(ProjectNameRule, KeysAndComparison) {
    struct Case {
        std::string text;
        std::string key;
    };
    // The key is the trimmed name in full Unicode lower case. Lower-casing is not case folding:
    // the sharp s stays as it is, and a capital sigma at the end of a word becomes the final form.
    const std::vector<Case> keys = {
        {"Show", "show"},
        {"  SHOW\u3000", "show"},
        {"ΟΔΟΣ", "οδος"},  // final sigma
        {"Stra\u00dfe", "stra\u00dfe"},
        {"\u0130x", "i\u0307x"},  // full mapping, not the Turkish one
        {"A B", "a b"},
    };
    for (const auto& c : keys)
        EXPECT_EQ(project_name_key(c.text), c.key) << c.text;

    EXPECT_TRUE(same_project_name("Show", " Show "));
    EXPECT_TRUE(same_project_name("Show", "SHOW"));
    EXPECT_FALSE(same_project_name("Show", "Show 2"));
    // Follows from the key: the sharp s is not expanded to "ss", so these are two different
    // projects.
    EXPECT_FALSE(same_project_name("Straße", "Strasse"));

    struct Differ {
        std::string a, b;
        bool flag, want;
    };
    // The answer is true only if the flag is set and the names differ. The first name is reduced
    // to its key, while the second is only lower-cased: " Show " matches "SHOW", but "Show" does
    // not match " show".
    const std::vector<Differ> differ = {
        {"Show", "show", true, false}, {" Show ", "SHOW", true, false},
        {"Show", "Other", true, true}, {"Show", "Other", false, false},
        {"Show", " show", true, true},  // the open project's name is not trimmed
        {"Show", "", true, true},
    };
    for (const auto& c : differ) {
        EXPECT_EQ(names_differ(c.a, c.b, c.flag), c.want) << c.a << " / " << c.b << " " << c.flag;
    }
}

// ---- paths and listing ----

// A message quotes at most 120 characters of a name, whatever a file or a client sent.
TEST(QuotedName, CutAt120CharactersWithAnEllipsis) {
    // Shows that the limit counts characters and that the cut never splits one in the middle.
    const std::string e_acute = "\u00e9";  // two bytes, one character
    std::string long_accented;
    for (int i = 0; i < 121; ++i)
        long_accented += e_acute;
    struct Case {
        const char* what;
        std::string name;
        std::string quoted;
    };
    // Exactly 120 characters stay whole; the 121st brings the ellipsis. In the last row, 240 bytes
    // are the first 120 two-byte letters. Control characters are quoted as they are, as the 14 MiB
    // row shows.
    const Case cases[] = {
        {"short", "Main L", "\"Main L\""},
        {"empty", "", "\"\""},
        {"120 characters", std::string(120, 'x'), "\"" + std::string(120, 'x') + "\""},
        {"121 characters", std::string(121, 'x'), "\"" + std::string(120, 'x') + "\u2026\""},
        {"14 MiB", std::string(14 << 20, '\x01'), "\"" + std::string(120, '\x01') + "\u2026\""},
        {"121 two-byte characters", long_accented,
         "\"" + long_accented.substr(0, 240) + "\u2026\""},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, which the long names themselves would hardly do.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quoted_name(c.name), c.quoted);
    }
}

TEST(ProjectPaths, NamesLeadToFilesOrMessages) {
    ScratchDir config;
    const fs::path projects = config.path() / "projects";
    struct Case {
        std::string name;
        std::string want;  // a path below the config folder, or the error text
        bool ok;
    };
    // The prefix "Recovered/" has to match exactly, so a small r or a leading space makes the
    // whole text an unknown path. What follows the prefix is judged as a name of its own: " x " is
    // trimmed to "x", while "a/b" and the empty rest break the name rule. That is why "a/b" and
    // "Recovered/a/b" fail with different texts.
    const std::vector<Case> cases = {
        {"Show", "projects/Show.kvproject", true},
        {"  Show  ", "projects/Show.kvproject", true},
        {"a.b", "projects/a.b.kvproject", true},
        {"Recovered/x", "projects/Recovered/x.kvproject", true},
        {"Recovered/ x ", "projects/Recovered/x.kvproject", true},
        {"recovered/x", "\"recovered/x\" is not a project name", false},
        {"a/b", "\"a/b\" is not a project name", false},
        {" Recovered/x", "\" Recovered/x\" is not a project name", false},
        {"Recovered/a/b", kRule, false},
        {"Recovered/", kRule, false},
        {"Recovered/con", reserved("con"), false},
        {"", kRule, false},
        {"..", kRule, false},
        {"nul.kv", reserved("nul.kv"), false},
        {std::string(20000, 'a') + "/x",
         "\"" + std::string(120, 'a') + "\u2026\" is not a project name", false},
    };
    // The path is compared in full, so a name that led outside the projects folder would show
    // here.
    for (const auto& c : cases) {
        auto p = project_path_in(config.path(), c.name);
        ASSERT_EQ(p.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*p, config.path() / c.want) << c.name;
        } else {
            EXPECT_EQ(p.error(), c.want) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(projects));  // forming a path creates nothing
}

TEST(ProjectListing, OrderFilterAndNames) {
    ScratchDir dir;
    const fs::path f = dir.path();
    // The extension must match in its exact letter case and needs a name before it, so
    // "a.KVPROJECT" and a bare ".kvproject" are left out, as is a file that goes on with ".tmp".
    // The literal with \xff holds a byte that is not UTF-8.
    for (const char* name :
         {"x.kvproject", "b.kvproject", "X.kvproject", "A.kvproject", "notes.txt", ".kvproject",
          "a.KVPROJECT", "a.b.kvproject", "c.kvproject.tmp", "\xc3\x89t\xc3\xa9.kvproject",
          "bad\xff.kvproject"}) {
        put(f / name, "x");
    }
    // A folder with the extension is listed like a file, as "y" in the expected list shows;
    // "Recovered" has no extension and is not.
    fs::create_directory(f / "y.kvproject");
    fs::create_directory(f / "Recovered");

    // x and X have one lower-case form: they stay in the order the folder gives them.
    std::vector<std::string> folder_order;
    // Reads the same order the listing will meet, because the expected result depends on it for
    // these two names.
    for (const auto& e : fs::directory_iterator(f)) {
        const std::string n = e.path().filename();
        if (n == "x.kvproject" || n == "X.kvproject") folder_order.push_back(n.substr(0, 1));
    }
    // A file system that ignores letter case would keep one file for both names, and the
    // expectation below would not hold.
    ASSERT_EQ(folder_order.size(), 2u);

    // Sorted by lower-case form: "a", "a.b", "b", then "bad" with the stray byte shown as U+FFFD.
    std::vector<std::string> want = {"A", "a.b", "b", "bad\xef\xbf\xbd"};
    want.insert(want.end(), folder_order.begin(), folder_order.end());
    want.push_back("y");
    want.push_back("\xc3\x89t\xc3\xa9");  // É sorts by its lower case é, after plain letters
    EXPECT_EQ(list_project_names(f), want);

    // A missing folder and a regular file in its place both count as having no projects; neither
    // is an error.
    EXPECT_TRUE(list_project_names(f / "missing").empty());
    EXPECT_TRUE(list_project_names(f / "notes.txt").empty());
}

TEST(ProjectListing, RecoveredGroupComesLast) {
    ScratchDir config;
    const fs::path projects = config.path() / "projects";
    put(projects / "zeta.kvproject", "1");
    put(projects / "Alpha.kvproject", "2");
    put(projects / "Recovered" / "b.kvproject", "3");
    put(projects / "Recovered" / "Autosave 2026-12-12 14.05.kvproject", "4");
    // Each group is sorted by itself, ignoring letter case, so "Recovered/Autosave" follows
    // "zeta". The prefix stays in the listed name, which makes it usable as a name to open.
    EXPECT_EQ(list_projects_in(config.path()),
              (std::vector<std::string>{"Alpha", "zeta", "Recovered/Autosave 2026-12-12 14.05",
                                        "Recovered/b"}));

    ScratchDir empty;
    EXPECT_TRUE(list_projects_in(empty.path()).empty());
}

// ---- free names and copying in ----

TEST(FreeNames, NumberedVariantsStayWithin64Characters) {
    const std::string n64 = repeat("n", 64);
    struct Case {
        std::string name;
        std::uint64_t i;
        std::string want;
    };
    // The name is cut to make room for the number: " 10" takes three characters, so 61 of the 64
    // letters stay. A space left at the cut is dropped: 61 letters and " xyz" are cut to 62
    // characters, lose the space, and end as 61 letters and " 2". A leading space is kept, so
    // trimming is up to the caller.
    const std::vector<Case> cases = {
        {"Show", 2, "Show 2"},
        {"Show", 10, "Show 10"},
        {n64, 2, repeat("n", 62) + " 2"},
        {n64, 9, repeat("n", 62) + " 9"},
        {n64, 10, repeat("n", 61) + " 10"},
        {n64, 100, repeat("n", 60) + " 100"},
        {repeat("n", 61) + " xyz", 2, repeat("n", 61) + " 2"},  // the cut's trailing space goes
        {repeat("\u00e9", 64), 2, repeat("\u00e9", 62) + " 2"},
        {" lead", 2, " lead 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbered_project_name(c.name, c.i), c.want) << c.name << " " << c.i;
        EXPECT_LE(utf8::count(numbered_project_name(c.name, c.i)), 64u);
    }
}

TEST(FreeNames, TableOfFolderContents) {
    struct Case {
        const char* what;
        // A name ending in "/" stands for a folder and one ending in "@" for a symbolic link,
        // whose target is then given in place of the bytes.
        std::vector<std::pair<std::string, std::string>> files;  // file name, bytes
        std::string name;
        // Without content there is nothing to compare, so an existing file always counts as taken,
        // whatever it holds.
        std::optional<std::string> content;
        std::string want;
    };
    // A name is usable if nothing has it in any letter case, or if the file there already holds
    // the same bytes. The search goes on through the numbers by that test, so "Show 2" with equal
    // bytes is reused although "Show" is taken. Folders and dangling links have no bytes to match
    // and are passed over.
    const std::vector<Case> cases = {
        {"empty folder", {}, "Show", "new", "Show"},
        {"other bytes", {{"Show.kvproject", "old"}}, "Show", "new", "Show 2"},
        {"same bytes", {{"Show.kvproject", "new"}}, "Show", "new", "Show"},
        {"no content given", {{"Show.kvproject", "new"}}, "Show", std::nullopt, "Show 2"},
        {"2 taken too",
         {{"Show.kvproject", "old"}, {"Show 2.kvproject", "old2"}},
         "Show",
         "new",
         "Show 3"},
        {"same bytes as 2",
         {{"Show.kvproject", "old"}, {"Show 2.kvproject", "new"}},
         "Show",
         "new",
         "Show 2"},
        {"other case, other bytes", {{"show.kvproject", "old"}}, "Show", "new", "Show 2"},
        {"other case of 2",
         {{"SHOW.kvproject", "old"}, {"show 2.kvproject", "old2"}},
         "Show",
         "new",
         "Show 3"},
        {"a folder of that name", {{"Show.kvproject/", ""}}, "Show", "new", "Show 2"},
        {"dangling link", {{"Show.kvproject@", "nowhere"}}, "Show", "new", "Show 2"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        for (const auto& [file, bytes] : c.files) {
            if (file.ends_with('/')) {
                fs::create_directories(dir.path() / file);
            } else if (file.ends_with('@')) {
                // The target is never created. A check that follows links would call this name
                // free although a directory entry has it.
                fs::create_symlink(dir.path() / bytes,
                                   dir.path() / file.substr(0, file.size() - 1));
            } else {
                put(dir.path() / file, bytes);
            }
        }
        // A view into the row's own string, which outlives both calls below.
        std::optional<std::string_view> content;
        if (c.content) content = *c.content;
        EXPECT_EQ(free_project_name(dir.path(), c.name, content), c.want) << c.what;
        // Both functions must agree: a name is free exactly when the search returns it unchanged,
        // which includes reuse of equal bytes.
        EXPECT_EQ(name_is_free(dir.path(), c.name, content), c.want == c.name) << c.what;
    }
}

TEST(CopyIntoProjects, NumberingAndReuse) {
    ScratchDir dir;
    const fs::path projects = dir.path() / "config" / "projects";  // made with its parents

    struct Step {
        std::string hint;
        std::string bytes;
        std::string want;
    };
    // The steps build on each other. " SHOW " finds "Show" and "Show 2" taken by key, with other
    // bytes, and becomes "SHOW 3"; "show" with "two" then passes over "Show", which holds "one",
    // and reuses "Show 2".
    const std::vector<Step> steps = {
        {"Show", "one", "Show"},
        {"Show", "one", "Show"},        // the same bytes again: the same
                                        // name
        {"Show", "two", "Show 2"},      // different bytes: the next number
        {" SHOW ", "three", "SHOW 3"},  // the hint keeps its case; numbering ignores case
        {"show", "two", "Show 2"},      // reuse answers with the stored spelling
        {"con", "four", "con-"},
        {"a/b:c", "five", "a-b-c"},
        {"...", "six", "Imported"},
    };
    for (const auto& s : steps) {
        auto stored = copy_into_projects(projects, s.hint, s.bytes);
        // Fatal, because the later steps count on the files of the earlier ones.
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_EQ(*stored, s.want) << s.hint;
        EXPECT_EQ(get(projects / (*stored + ".kvproject")), s.bytes) << s.hint;
    }
    // Eight steps leave six files: two found their bytes already stored. The full list would also
    // show a temporary file left behind.
    EXPECT_EQ(
        file_names(projects),
        (std::vector<std::string>{"Imported.kvproject", "SHOW 3.kvproject", "Show 2.kvproject",
                                  "Show.kvproject", "a-b-c.kvproject", "con-.kvproject"}));
}

TEST(CopyIntoProjects, NeverRewritesOrReplacesAFile) {
    ScratchDir dir;
    // Differs from the requested name in letter case alone, so a plain existence check for
    // "Show.kvproject" would miss it.
    put(dir.path() / "show.kvproject", "theirs");
    put(dir.path() / "Same.kvproject", "ours");
    // Taken before the copies, since the bytes alone could not tell a file left alone from one
    // written again with the same content.
    const auto other = inode(dir.path() / "show.kvproject");
    const auto same = inode(dir.path() / "Same.kvproject");

    auto a = copy_into_projects(dir.path(), "Show", "ours");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, "Show 2");
    auto b = copy_into_projects(dir.path(), "Same", "ours");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, "Same");

    EXPECT_EQ(get(dir.path() / "show.kvproject"), "theirs");
    EXPECT_EQ(inode(dir.path() / "show.kvproject"), other);
    EXPECT_EQ(inode(dir.path() / "Same.kvproject"), same);  // not written again
    // Creating this file would have left two projects with one key.
    EXPECT_FALSE(fs::exists(dir.path() / "Show.kvproject"));
}

TEST(CopyIntoProjects, FolderThatCannotBeMadeGivesTheSystemText) {
    ScratchDir dir;
    // A regular file in the middle of the path keeps the folder from being created. The error is
    // the bare system text, so callers can put their own words before it.
    put(dir.path() / "file", "x");
    auto r = copy_into_projects(dir.path() / "file" / "projects", "Show", "bytes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
}

TEST(CopyIntoProjects, WriteFailureGivesTheSystemTextAndLeavesNothing) {
    ScratchDir dir;
    // Declared outside the block so that the text is still there once the seal has been lifted.
    std::string error;
    {
        // The folder is sealed only within this block, so the scratch folder is back to normal for
        // the listing below and for its removal.
        SealedFolder seal(dir.path());
        // A process running as root may write despite the permission bits, so the copy has to run
        // without those privileges to fail at all.
        auto r = test::without_privileges(
            [&] { return copy_into_projects(dir.path(), "Show", "bytes"); });
        ASSERT_FALSE(r.ok());
        error = r.error();
    }
    // EPERM and EACCES have different texts, and either one is a proper refusal of the write.
    EXPECT_TRUE(error == "Operation not permitted" || error == "Permission denied") << error;
    EXPECT_TRUE(file_names(dir.path()).empty());
}

// 64 characters pass the rule, but 64 four-byte characters and the extension are more bytes
// than a Linux file name holds: the copy fails with the system's text and leaves nothing.
TEST(CopyIntoProjects, NameLongerThanTheFileSystemAllowsFailsCleanly) {
    ScratchDir dir;
    // 64 characters of 4 bytes make 256 bytes, and the extension adds 10; Linux file systems
    // commonly allow 255 bytes in a name.
    const std::string hint = repeat("\U0001F50A", 64);
    // Makes sure that the failure below comes from the file system and not from the name rule.
    ASSERT_TRUE(validate_project_name(hint).ok());
    auto r = copy_into_projects(dir.path(), hint, "bytes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File name too long");
    EXPECT_TRUE(file_names(dir.path()).empty());
}

TEST(CopyIntoProjects, CopiesAtOnceGetNamesOfTheirOwn) {
    ScratchDir dir;
    constexpr int kThreads = 8;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The two spellings share one key, so all eight threads compete for the same names,
            // and the differing bytes rule out reuse.
            auto r = copy_into_projects(dir.path(), t % 2 ? "Show" : "SHOW",
                                        "bytes " + std::to_string(t));
            names[t] = r.ok() ? *r : "error: " + r.error();
        });
    }
    for (auto& th : threads)
        th.join();

    std::set<std::string> keys;
    for (int t = 0; t < kThreads; ++t) {
        // Counting keys rather than names matters here: "Show 2" and "SHOW 2" would be two names
        // but one project.
        keys.insert(project_name_key(names[t]));
        EXPECT_EQ(get(dir.path() / (names[t] + ".kvproject")), "bytes " + std::to_string(t));
    }
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads));
    // One file for each thread, so no temporary file stayed behind and no copy replaced another.
    EXPECT_EQ(file_names(dir.path()).size(), static_cast<std::size_t>(kThreads));  // no leftovers
}

// A pipe under a project's name holds no bytes to compare; opening it to read would wait for a
// writer forever, with every other copy-in of the process waiting behind it.
TEST(CopyIntoProjects, APipeOfThatNameIsPassedOverNotWaitedOn) {
    ScratchDir dir;
    const fs::path pipe = dir.path() / "Show.kvproject";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Runs on another thread, so the test can give up waiting if the copy gets stuck on the pipe.
    auto copy = std::async(std::launch::async,
                           [&] { return copy_into_projects(dir.path(), "Show", "bytes"); });
    if (copy.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the stuck reader go before failing.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the writing end lets a blocked reader continue, and closing it gives that reader
        // the end of the file. With O_NONBLOCK the open fails if nobody is reading, hence the
        // check.
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the copy waited on the pipe";
    }
    // get() waits for the copy to finish, so a stuck reader has to be released before this line.
    auto stored = copy.get();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, "Show 2");
    EXPECT_EQ(get(dir.path() / "Show 2.kvproject"), "bytes");
    // Even with content given the pipe counts as taken, because it has no stored bytes that could
    // be equal.
    EXPECT_FALSE(name_is_free(dir.path(), "Show", std::string_view("bytes")));
}

TEST(CopyIntoProjects, RenameWithoutReplaceRefusesAnExistingTarget) {
    ScratchDir dir;
    put(dir.path() / "a", "new");
    put(dir.path() / "b", "old");
    // A plain rename would silently replace "b". The refusal has to come from the rename itself,
    // since a check beforehand would leave a gap in which another process could create the target.
    auto r = detail::rename_no_replace(dir.path() / "a", dir.path() / "b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File exists");
    EXPECT_EQ(get(dir.path() / "a"), "new");
    EXPECT_EQ(get(dir.path() / "b"), "old");
    // The same call succeeds once the target is free, so the refusal above was due to the existing
    // file.
    EXPECT_TRUE(detail::rename_no_replace(dir.path() / "a", dir.path() / "c").ok());
    EXPECT_EQ(get(dir.path() / "c"), "new");
}

// ---- names without letter case on a case-sensitive file system ----

TEST(ProjectCase, AnyLetterCaseFindsTheStoredFile) {
    ScratchDir config;
    const fs::path projects = config.path() / "projects";
    put(projects / "Venue.kvproject", "v");
    put(projects / "Recovered" / "Autosave X.kvproject", "r");

    // The text is trimmed and matched by key, and the answer gives the stored spelling, not the
    // typed one.
    auto loc = locate_project_in(config.path(), " venue ");
    ASSERT_TRUE(loc.ok()) << loc.error();
    EXPECT_TRUE(loc->exists);
    EXPECT_EQ(loc->name, "Venue");
    EXPECT_EQ(loc->path, projects / "Venue.kvproject");
    // The save-as check: a project "venue" exists, and it is not the open project "Other".
    EXPECT_TRUE(names_differ("venue", "Other", loc->exists));
    // The open project in another letter case is not a different project, so saving onto it needs
    // no question.
    EXPECT_FALSE(names_differ("venue", "Venue", loc->exists));

    // The letter case is ignored only after the prefix, and the returned name keeps the prefix, so
    // it can be passed back in.
    auto rec = locate_project_in(config.path(), "Recovered/autosave x");
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_TRUE(rec->exists);
    EXPECT_TRUE(rec->recovered);
    EXPECT_EQ(rec->name, "Recovered/Autosave X");

    // A valid name without a file is not an error: exists is false and the path is the one a new
    // project would get, in the typed spelling.
    auto fresh = locate_project_in(config.path(), "New one");
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->exists);
    EXPECT_EQ(fresh->path, projects / "New one.kvproject");

    // An exact spelling wins when two files share a key.
    put(projects / "venue.kvproject", "w");
    // Both files now match either spelling by key, so without the preference for an exact match
    // the result would depend on the order of the folder.
    EXPECT_EQ(*project_path_in(config.path(), "venue"), projects / "venue.kvproject");
    EXPECT_EQ(*project_path_in(config.path(), "Venue"), projects / "Venue.kvproject");
}

TEST(ProjectCase, DeleteFindsTheFileInAnyCase) {
    ScratchDir config;
    const fs::path projects = config.path() / "projects";
    put(projects / "Venue.kvproject", "v");
    EXPECT_TRUE(delete_project_in(config.path(), "VENUE").ok());
    EXPECT_FALSE(fs::exists(projects / "Venue.kvproject"));

    // The file is gone after the first call, so deleting again reports the system's text instead
    // of passing silently.
    auto missing = delete_project_in(config.path(), "Venue");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A name that breaks the rule is refused with the rule's text, not reported as a missing file.
    auto bad = delete_project_in(config.path(), "a:b");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), kRule);
}

TEST(ProjectCase, CaseOnlyRenameKeepsTheSameFile) {
    ScratchDir config;
    const fs::path projects = config.path() / "projects";
    put(projects / "Show.kvproject", "show");
    // Kept to show that the rename moves the existing file and does not write a new one.
    const auto before = inode(projects / "Show.kvproject");

    // The search for the target finds the source itself, since both have the key "show". That
    // match must not count as taken, or the letter case of a project could never be changed.
    auto r = rename_project_in(config.path(), "Show", "show");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "show");
    EXPECT_EQ(file_names(projects), (std::vector<std::string>{"show.kvproject"}));
    EXPECT_EQ(inode(projects / "show.kvproject"), before);
    EXPECT_EQ(get(projects / "show.kvproject"), "show");

    // After trimming, source and target are the same name; this succeeds and leaves the folder as
    // it was.
    auto same = rename_project_in(config.path(), "show", " show ");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(file_names(projects), (std::vector<std::string>{"show.kvproject"}));
}

TEST(ProjectCase, RenameNeverReplacesAnotherProject) {
    using Kind = RenameError::Kind;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below projects/
        std::string from, to;
        std::optional<Kind> error;  // none: renamed
        std::string text;           // the new name, or the error's text
        // The whole projects folder in byte order, including the "Recovered" folder, which stays
        // even when its last file has moved out.
        std::vector<std::string> after;
    };
    // A taken target is reported with the name that was asked for, "B", not with the stored "b".
    // Renaming "Show" to "show" fails if "SHOW" is there too, because that is another file with
    // the same key. A slash in the target breaks the name rule, while a slash in the source is
    // judged as a path and gets the other text.
    const std::vector<Case> cases = {
        {"plain", {{"A.kvproject", "a"}}, "a", "B", std::nullopt, "B", {"B.kvproject"}},
        {"target in other case",
         {{"A.kvproject", "a"}, {"b.kvproject", "b"}},
         "A",
         "B",
         Kind::taken,
         "B",
         {"A.kvproject", "b.kvproject"}},
        {"case-only, but another file shares the key",
         {{"Show.kvproject", "1"}, {"SHOW.kvproject", "2"}},
         "Show",
         "show",
         Kind::taken,
         "show",
         {"SHOW.kvproject", "Show.kvproject"}},
        {"out of Recovered",
         {{"Recovered/Autosave.kvproject", "r"}},
         "Recovered/Autosave",
         "Saved",
         std::nullopt,
         "Saved",
         {"Recovered", "Saved.kvproject"}},
        {"out of Recovered onto a project",
         {{"Recovered/x.kvproject", "r"}, {"X.kvproject", "p"}},
         "Recovered/x",
         "x",
         Kind::taken,
         "x",
         {"Recovered", "X.kvproject"}},
        {"missing source",
         {{"A.kvproject", "a"}},
         "Nope",
         "B",
         Kind::failed,
         "No such file or directory",
         {"A.kvproject"}},
        {"refused target",
         {{"A.kvproject", "a"}},
         "A",
         "a/b",
         Kind::refused,
         kRule,
         {"A.kvproject"}},
        {"refused source",
         {{"A.kvproject", "a"}},
         "x/A",
         "B",
         Kind::refused,
         "\"x/A\" is not a project name",
         {"A.kvproject"}},
    };
    for (const auto& c : cases) {
        ScratchDir config;
        const fs::path projects = config.path() / "projects";
        for (const auto& [file, bytes] : c.files)
            put(projects / file, bytes);
        auto r = rename_project_in(config.path(), c.from, c.to);
        if (c.error) {
            // Fatal, because the next lines read the error, which a successful result does not
            // have.
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what;
            EXPECT_EQ(r.error().text, c.text) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
            EXPECT_EQ(*r, c.text) << c.what;
        }
        EXPECT_EQ(file_names(projects), c.after) << c.what;
        // A file still found under its first name must hold its first bytes. One that was renamed
        // is skipped here; its new name is covered by the list above.
        for (const auto& [file, bytes] : c.files) {
            if (fs::exists(projects / file)) {
                EXPECT_EQ(get(projects / file), bytes) << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace kv::project
