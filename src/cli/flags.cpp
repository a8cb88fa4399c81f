/*
 * Parses single-dash flags into variables the caller owns. boolFlag and stringFlag record each
 * flag with a pointer to its target and the target's current value as default text. parse walks
 * the arguments, writes through those pointers and returns the positional rest, a Help request or
 * a ParseError. listing prints the registered flags sorted by name.
 */
#include "cli/flags.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "util/strings.h"

namespace tq {
namespace {

std::optional<bool> parseBool(std::string_view s) {
  // Exact, case-sensitive spellings only: "yes" or "TRue" is neither true nor false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::boolFlag(std::string name, bool* target, std::string help) {
  // A true default is listed as "true"; false gives empty text, which listing leaves out.
  flags_.push_back({std::move(name), "", target, nullptr, std::move(help), *target ? "true" : ""});
}

void FlagSet::stringFlag(std::string name, std::string valueName, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(valueName), nullptr, target, std::move(help), *target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone, a word without a dash, and the empty string all end flag parsing here.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    std::string_view body = std::string_view(arg).substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    // Rejects "---x" and a missing name as in "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return ParseError{fmt::format("bad flag syntax: {}", arg)};
    }
    ++i;

    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first "=": "-config=a=b" sets config to "a=b".
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Help is asked for only when no flag of that name is registered.
      if (name == "h" || name == "help") return Help{};
      return ParseError{fmt::format("flag provided but not defined: -{}", name)};
    }
    if (flag->boolTarget != nullptr) {
      // A boolean flag never takes the next argument: in "-down false", "false" becomes
      // positional.
      if (!value) {
        *flag->boolTarget = true;
        continue;
      }
      const std::optional<bool> b = parseBool(*value);
      if (!b) return ParseError{fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name)};
      *flag->boolTarget = *b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return ParseError{fmt::format("flag needs an argument: -{}", name)};
      // The next argument is taken even if it starts with a dash: "-config -down" sets config to
      // "-down".
      value = args[i++];
    }
    *flag->stringTarget = std::string(*value);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::listing() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}", f->name);
    if (!f->valueName.empty()) out += " " + f->valueName;
    out += "\n        " + f->help;
    if (!f->defaultText.empty()) {
      out += f->stringTarget != nullptr ? fmt::format(" (default {})", quote(f->defaultText))
                                        : fmt::format(" (default {})", f->defaultText);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tq
