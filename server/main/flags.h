// Command-line flags, parsed the way the platform's usual flag parser does it:
// "-name" or "--name"; a value after "=" or as the next argument (switches take
// a value only after "="); "--" ends the flags, and so does the first argument
// that is not a flag; "-h" and "-help" ask for the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonwick {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addBool(std::string name, bool* target, std::string usage);
  void addString(std::string name, std::string* target, std::string usage);
  void addInt(std::string name, int* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;            // the complaint, for Error
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Sets the targets. Prints nothing.
  [[nodiscard]] Parsed parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and the flags, sorted by name, with help texts and
  // defaults.
  [[nodiscard]] std::string usage() const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;  // empty when the default is the zero value
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace sonwick
