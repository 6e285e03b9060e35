#include "base/status.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

Status PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower((unsigned char)reason[0]));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  switch (errnum) {
    case ENOENT:
      return NotFoundError(std::move(text));
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return InvalidArgumentError(std::move(text));
    default:
      return UnavailableError(std::move(text));
  }
}

}  // namespace base
