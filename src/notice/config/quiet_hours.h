// Quiet hours ([push] quiet_hours): a daily window of local time, "HH:MM-HH:MM", in which no
// template message is sent. The start is in it, the end is not; a window whose end comes before
// its start runs over midnight ("22:00-07:00").
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace notice::config {

// "HH:MM" (hours 00-23, minutes 00-59, two digits each) as minutes of the day; -1 for
// anything else.
int MinuteOfDay(std::string_view hhmm);

class QuietHours {
 public:
  // Reads "HH:MM-HH:MM" (hours 00-23, minutes 00-59, two digits each). Refused: anything else,
  // and a start equal to its end.
  static base::StatusOr<QuietHours> Parse(std::string_view text);

  // Whether the local time of t falls in the window.
  bool Contains(std::chrono::system_clock::time_point t) const;
  // Whether a minute of the day (0 to 1439) falls in the window.
  bool ContainsMinute(int minute) const;
  // The window's end, as "HH:MM:00": the second at which held jobs run.
  int EndHour() const { return end_ / 60; }
  int EndMinute() const { return end_ % 60; }
  // The last end (HH:MM:00 local time) at or before t.
  std::chrono::sys_seconds EndAtOrBefore(std::chrono::system_clock::time_point t) const;

  const std::string& Text() const { return text_; }

 private:
  QuietHours(int start, int end, std::string text)
      : start_(start), end_(end), text_(std::move(text)) {}

  int start_, end_;  // minutes of the day
  std::string text_;
};

}  // namespace notice::config
