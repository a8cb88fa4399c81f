// A single-dash command-line flag parser.
//
// Grammar: "-name" or "--name"; a value as "-name=value" or, for flags that
// take one, as the next argument; boolean flags need no value but accept
// "-name=true" / "-name=false" (also 1, 0, t, f, T, F, TRUE, FALSE, True,
// False). Parsing stops at the first argument that is not a flag ("-" alone
// counts as not a flag) or after "--"; the rest are positional arguments.
// "-h", "-help" (and their double-dash forms) ask for the usage text.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tq {

class FlagSet {
 public:
  struct Help {};
  struct ParseError {
    std::string message;  // e.g. "flag provided but not defined: -x"
  };
  using Outcome = std::variant<std::vector<std::string>, Help, ParseError>;

  // Registers a flag; target keeps its current value as the default and
  // must outlive parse().
  void boolFlag(std::string name, bool* target, std::string help);
  // valueName names the value in the listing ("-config path").
  void stringFlag(std::string name, std::string valueName, std::string* target, std::string help);

  // On success the positional arguments.
  Outcome parse(const std::vector<std::string>& args);

  // The flags in name order with their help texts and non-empty defaults:
  //   -config path
  //         path to config.json (default "/opt/x/config.json")
  std::string listing() const;

 private:
  struct Flag {
    std::string name;
    std::string valueName;  // empty for boolean flags
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::string help;
    std::string defaultText;
  };
  Flag* find(std::string_view name);

  std::vector<Flag> flags_;
};

}  // namespace tq
