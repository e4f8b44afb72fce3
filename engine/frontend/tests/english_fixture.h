// Small lexicon folders for the English front-end tests: files written into a fresh
// temporary folder, rules built in memory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/pronunciations.h"

namespace quillen::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillen-english-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, std::string_view content) const {
        std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

inline icu::UnicodeString u16(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

inline std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Rules with every table empty and the given link tables.
inline Pronunciations emptyRules() { return Pronunciations{}; }

inline Pronunciations linkRules() {
    Pronunciations rules;
    rules.links.twoPartSuffixes = {"co.uk"};
    rules.links.bareDomainTlds = {"com", "org", "uk", "io"};
    return rules;
}

// A lexicon from file contents held in memory.
inline EnglishLexicon makeLexicon(const TempFolder& folder, std::string_view lexicon, std::string_view acronyms,
                                  const std::optional<Pronunciations>& rules) {
    return EnglishLexicon(folder.write("frontend/en_lexicon.tsv", lexicon), folder.write("frontend/en_acronyms.txt", acronyms),
                          rules);
}

}  // namespace quillen::testing
