/*
 * Cuts buffered input into lines, refilling the buffer only once it is used up and joining the
 * pieces of a line that spans refills.
 */
#include "shell/line_reader.h"

#include <cstring>

#include "storage/os/stop_request.h"
#include "storage/os/streams.h"

bool LineReader::ReadLine(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    // A final "ab" without a feed still counts as a line; after a failed read, a partial line does
    // not.
    if (begin_ == end_ && !Refill()) return any && status_.ok();
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* feed = std::memchr(start, '\n', end_ - begin_);
    if (feed != nullptr) {
      auto length = static_cast<size_t>(static_cast<const char*>(feed) - start);
      line->append(start, length);
      begin_ += length + 1;
      return true;
    }
    line->append(start, end_ - begin_);
    begin_ = end_;
  }
}

bool LineReader::Refill() {
  size_t got = 0;
  // An interrupted read is repeated unless a stop was requested.
  do {
    status_ = os::ReadInput(fd_, wake_, buffer_.data(), buffer_.size(), &got);
  } while (status_.IsInterrupted() && !os::StopRequested());
  begin_ = 0;
  end_ = got;
  return status_.ok() && got > 0;
}
