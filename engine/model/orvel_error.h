// OrvelError: the engine's own error, thrown by OrvelTTS (which also turns the
// front end's FrontEndError into it, with the same text).
//
//   try { tts.synthesizeWithWords(text, "Jon", 0, 0.3, "xx"); }
//   catch (const OrvelError& e) { if (e.kind() == OrvelError::Kind::unknownLanguage) ...; e.what(); }
//
// what() is the exact text that the voice service shows in its error replies.
// A plain value: copyable, safe to throw across threads.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillen {

class OrvelError : public std::runtime_error {
 public:
  enum class Kind { unknownVoice, unknownLanguage, modelNotFound };

  // "unknown voice <name>; one of <known joined by ", ">". `name` as looked up (lower-cased).
  static OrvelError unknownVoice(std::string name, std::vector<std::string> known) {
    std::string text = "unknown voice " + name + "; one of ";
    for (size_t i = 0; i < known.size(); ++i) text += (i ? ", " : "") + known[i];
    return OrvelError(Kind::unknownVoice, std::move(text), std::move(name), std::move(known));
  }
  // "unknown language <code>", the code as the caller gave it (trimmed, case kept).
  static OrvelError unknownLanguage(std::string code) {
    std::string text = "unknown language " + code;
    return OrvelError(Kind::unknownLanguage, std::move(text), std::move(code), {});
  }
  // No model folder was given and none was found in the hub cache.
  static OrvelError modelNotFound() {
    return OrvelError(Kind::modelNotFound,
                      "Orvel-TTS model not found in the Hugging Face cache (models--Tovik--Orvel-TTS)", {}, {});
  }

  Kind kind() const { return kind_; }
  // The voice name (unknownVoice) or the language code (unknownLanguage); empty otherwise.
  const std::string& name() const { return name_; }
  // The configured voice names in file order (unknownVoice only).
  const std::vector<std::string>& knownNames() const { return known_; }

 private:
  OrvelError(Kind kind, std::string text, std::string name, std::vector<std::string> known)
      : std::runtime_error(text), kind_(kind), name_(std::move(name)), known_(std::move(known)) {}

  Kind kind_;
  std::string name_;
  std::vector<std::string> known_;
};

}  // namespace quillen
