// The base64 form in which terminal bytes travel as JSON text: output in
// the stream's data records, input in the body of an input request.
// Standard alphabet with "=" padding (RFC 4648).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::term {

std::string EncodeBase64(std::string_view bytes);

// Decodes padded standard base64; line feeds and carriage returns anywhere
// in the text are skipped. A failure names the offending input byte:
// "illegal base64 data at input byte N" (N counts from 0).
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quelt::term
