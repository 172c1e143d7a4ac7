// The scenario language is listed once, in scenario_statements(): every form
// in the list parses from an example, and docs/emulator.md's table of
// statements is exactly the list (rc522-sim's help prints the same list).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scenario.h"

namespace sim {
namespace {

// The table row of one statement form, as docs/emulator.md writes it.
std::string row(const StatementForm &f) {
  std::string syntax = f.syntax;
  syntax.erase(0, syntax.find_first_not_of(' '));
  std::string escaped;
  for (char c : syntax) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
  return "| `" + escaped + "` | " + f.meaning + " |";
}

TEST(ScenarioGrammar, DocumentedTableIsTheParsersList) {
  std::ifstream in(EMULATOR_DOC);
  ASSERT_TRUE(in) << EMULATOR_DOC;
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const std::string begin = "<!-- statements -->\n| Statement | Meaning |\n|---|---|\n", end = "<!-- /statements -->";
  const std::size_t from = doc.find(begin), to = doc.find(end);
  ASSERT_NE(from, std::string::npos) << "no table of statements in " << EMULATOR_DOC;
  ASSERT_NE(to, std::string::npos);
  std::string expected;
  for (const StatementForm &f : scenario_statements()) expected += row(f) + "\n";
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), expected)
      << "docs/emulator.md's table differs from scenario_statements(); the table as it should be:\n"
      << expected;
}

// Every form of the list parses from its example (those that need a file,
// dumps and recordings, are covered by their own tests).
TEST(ScenarioGrammar, EveryListedFormParsesFromItsExample) {
  for (const StatementForm &f : scenario_statements()) {
    if (*f.example == '\0') continue;
    Scenario sc;
    std::string error;
    ASSERT_TRUE(parse_scenario_line(sc, "card A 1k", "", error)) << error;
    EXPECT_TRUE(parse_scenario_line(sc, f.example, "", error)) << f.syntax << ": " << f.example << ": " << error;
  }
}

}  // namespace
}  // namespace sim
