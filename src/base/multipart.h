// A multipart/form-data body (RFC 7578) under a random boundary: text fields and files, in the order
// added. Names and file names are written with quotes, backslashes and control characters replaced by
// "_", so no value can end its header early.
#pragma once

#include <string>
#include <string_view>

namespace wv {

class MultipartForm {
 public:
  MultipartForm();
  void field(std::string_view name, std::string_view value);
  void file(std::string_view name, std::string_view fileName, std::string_view type, std::string_view bytes);
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The whole body, closed; the form is empty afterwards.
  std::string finish();

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace wv
