/*
 * Builds the body in one string: each part opens with the boundary line and ends with CRLF, so the
 * closing line from finish() can follow directly. Add all parts before finish(), which moves the
 * body out.
 */
#include "base/multipart.h"

#include <utility>

#include "base/random.h"

namespace wv {

namespace {

std::string formName(std::string_view name) {
  std::string out;
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and being
  // replaced.
  for (char c : name) out += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  return out;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(randID(16)) {}

void MultipartForm::field(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + formName(name) + "\"\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::file(std::string_view name, std::string_view fileName, std::string_view type,
                         std::string_view bytes) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + formName(name) + "\"; filename=\"" +
           formName(fileName) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
  body_ += bytes;
  body_ += "\r\n";
}

std::string MultipartForm::finish() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

}  // namespace wv
