// The --annotate command lines of plexon-share: what each one means and what is refused.
#include <gtest/gtest.h>

#include "apps/plexon-share/AnnotateCommands.h"

namespace plexon::share {
namespace {

// Each accepted line comes with the kind and value it must give; commands without a number give 0,
// and leading or repeated spaces and a trailing carriage return are accepted.
TEST(AnnotateCommands, LinesAndWhatTheyMean) {
    using Kind = AnnotateCommand::Kind;
    const struct {
        const char* line;
        Kind kind;
        long value;
    } good[] = {
        {"pointer on", Kind::kPointer, 1},
        {"pointer off", Kind::kPointer, 0},
        {" highlight on\r", Kind::kHighlight, 1},
        {"highlight   off", Kind::kHighlight, 0},
        {"color 6", Kind::kColor, 6},
        {"color 0", Kind::kColor, 0},
        {"color 99", Kind::kColor, 99},
        {"clear", Kind::kClear, 0},
        {"start", Kind::kStart, 0},
        {"end", Kind::kEnd, 0},
    };
    for (const auto& c : good) {
        // Preset to true so the check below shows that the parser clears it for a line that is not
        // blank.
        bool empty = true;
        const auto command = ParseAnnotateCommand(c.line, empty);
        ASSERT_TRUE(command) << c.line;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        EXPECT_EQ(command->value, c.value) << c.line;
        EXPECT_FALSE(empty);
    }
    // Refused for a missing, extra or unknown word, a wrong case, a number with trailing text, or
    // a very long number.
    const char* bad[] = {
        "pointer",  "pointer yes", "highlight on now", "color",    "color red",
        "color 6x", "Clear",       "end now",          "colour 6", "color 99999999999"};
    for (const char* line : bad) {
        bool empty = true;
        EXPECT_FALSE(ParseAnnotateCommand(line, empty)) << line;
        EXPECT_FALSE(empty) << line;
    }
    // Blank input is refused too, but unlike the bad lines above it is flagged as empty; the
    // preset false shows that the flag is set.
    bool empty = false;
    EXPECT_FALSE(ParseAnnotateCommand("  \t", empty));
    EXPECT_TRUE(empty);
}

TEST(AnnotateCommands, LinesAreSplitAndBounded) {
    CLineReader reader;
    std::vector<std::pair<std::string, bool>> lines;
    const auto collect = [&](const std::string& line, bool tooLong) {
        lines.emplace_back(line, tooLong);
    };
    // A line split over two Feed calls comes out whole once its line feed arrives.
    reader.Feed("clear\npoin", collect);
    reader.Feed("ter on\n", collect);
    // A line longer than kMaxLine comes out cut to kMaxLine and flagged, and the line after it is
    // unaffected.
    reader.Feed(std::string(CLineReader::kMaxLine + 10, 'x') + "\nend\n", collect);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(std::string("clear"), false));
    EXPECT_EQ(lines[1], std::make_pair(std::string("pointer on"), false));
    EXPECT_EQ(lines[2].first.size(), CLineReader::kMaxLine);
    EXPECT_TRUE(lines[2].second);
    EXPECT_EQ(lines[3], std::make_pair(std::string("end"), false));
}

}  // namespace
}  // namespace plexon::share
