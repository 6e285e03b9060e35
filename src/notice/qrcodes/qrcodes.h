// Scene QR-code images: the platform creates a temporary scene QR code (three days), and its
// image endpoint hands out the picture for the code's ticket.
#pragma once

#include <string>
#include <string_view>

#include "base/fwd.h"
#include "base/status.h"
#include "web/fwd.h"
#include "wx/fwd.h"

namespace notice::qrcodes {

class QRCodes {
 public:
  // account, http and log must outlive the QR codes; imageURL is the platform's image endpoint.
  QRCodes(wx::Account& account, web::Client& http, base::log::Logger& log, std::string imageURL)
      : account_(account), http_(http), log_(log), imageURL_(std::move(imageURL)) {}

  // The image of a temporary QR code for the scene id (decimal, 1 to 4294967295).
  base::StatusOr<std::string> CreateQRCode(std::string_view sceneID);

 private:
  wx::Account& account_;
  web::Client& http_;
  base::log::Logger& log_;
  std::string imageURL_;
};

}  // namespace notice::qrcodes
