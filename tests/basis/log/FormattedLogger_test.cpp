#include "basis/log/FormattedLogger.h"

#include <gtest/gtest.h>

#include <vector>
#include "support/RecordingLogger.h"

namespace {

using namespace basis::log;

using varno::test::Record;

class LinesLogger : public FormattedLogger {
 public:
  using FormattedLogger::FormattedLogger;
  std::vector<std::pair<Level, std::string>> lines;

 protected:
  void write(Level level, const std::string& line) override { lines.emplace_back(level, line); }
};

struct UpperFormatter : FormatterInterface {
  std::string format(const Message& m) const override { return "U:" + m.text; }
};

}  // namespace

TEST(FormattedLogger, FormatsThenWritesWithTheLevel) {
  LinesLogger standard(nullptr);  // an empty formatter means the standard one
  standard.log(Record(kWarning, 5'000'000, "f", 12, "msg"));
  ASSERT_EQ(standard.lines.size(), 1u);
  EXPECT_EQ(standard.lines[0].first, kWarning);
  EXPECT_EQ(standard.lines[0].second, "[1970-01-01 00:00:00.500] WARNING f:12 msg");

  LinesLogger custom(std::make_shared<UpperFormatter>());
  custom.log(Record(3, 0, "f", 1, "x"));
  ASSERT_EQ(custom.lines.size(), 1u);
  EXPECT_EQ(custom.lines[0].second, "U:x");

  LinesLogger byDefault;
  byDefault.log(Record(kInfo, 0, "f", 2, "y"));
  EXPECT_EQ(byDefault.lines.at(0).second, "[1970-01-01 00:00:00.000] INFO f:2 y");
}
