// The basic services stand alone: every header a file of engine/base includes in quotes is one of
// base's own or one of the platform layer's, never one of the object model, the media code or a
// subsystem above them. (Headers in angle brackets are the system's and the libraries'.)
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> FilesIn(const std::string& dir, bool sourcesOnly)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const bool source = name.size() > 2 && (name.compare(name.size() - 2, 2, ".h") == 0 ||
                                                    (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0));
            if (name[0] != '.' && (!sourcesOnly || source))
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The quoted includes of a file, as written.
std::vector<std::string> QuotedIncludes(const std::string& path)
{
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> found;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, kInclude))
            found.push_back(m[1]);
    }
    return found;
}

}  // namespace

TEST(BaseIncludes, EveryQuotedIncludeOfBaseIsBasesOwnOrThePlatforms)
{
    const std::string base = ZV_BASE_DIR;
    const std::vector<std::string> files = FilesIn(base, true);
    ASSERT_GT(files.size(), 20u) << base;
    const std::vector<std::string> own = files;
    const std::vector<std::string> platform = FilesIn(ZV_PLATFORM_DIR, true);
    ASSERT_FALSE(platform.empty()) << ZV_PLATFORM_DIR;
    const std::set<std::string> allowed(own.begin(), own.end());
    const std::set<std::string> platformHeaders(platform.begin(), platform.end());
    // Headers of the folders above base, so that a failure names the layer it reaches into.
    std::set<std::string> above;
    for (const char* folder : {"model", "media", "sip", "sipcall", "command"})
        for (const std::string& h : FilesIn(base + "/../" + folder, true))
            above.insert(std::string(folder) + "/" + h);
    int checked = 0;
    for (const std::string& file : files) {
        for (const std::string& include : QuotedIncludes(base + "/" + file)) {
            checked++;
            if (allowed.count(include) || platformHeaders.count(include))
                continue;
            std::string where = "nowhere in base or platform";
            for (const std::string& a : above)
                if (a.substr(a.find('/') + 1) == include)
                    where = "engine/" + a;
            ADD_FAILURE() << "engine/base/" << file << " includes \"" << include << "\" (" << where << ")";
        }
    }
    EXPECT_GT(checked, 50);
}

TEST(BaseIncludes, TheReaderFindsIncludesAsTheCompilerDoes)
{
    // The reader's own check, on a file made for it: spaces and comments around the directive.
    const std::string path = testing::TempDir() + "include_rule_probe.h";
    std::ofstream(path) << "#include \"A.h\"\n  #  include   \"B.h\" // why\n#include <vector>\n// #include \"C.h\"\n"
                        << "#define X \"#include D.h\"\n";
    EXPECT_EQ(QuotedIncludes(path), (std::vector<std::string>{"A.h", "B.h"}));
}
