// SPDX-License-Identifier: Apache-2.0
// The packaging tool's machine-readable output: a JSON text built by hand
// (one document per run, small and flat), so no JSON library is linked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pkg {

// A JSON string of the bytes. Package fields are bytes, not text: every
// byte outside printable ASCII is written as \u00XX, so the document is
// always valid JSON and a reader gets each byte back as the code point of
// the same value (Latin-1).
inline std::string JsonQuote(std::string_view sv) {
  std::string strOut = "\"";
  for (const char c : sv) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc == '"' || uc == '\\') {
      strOut += '\\';
      strOut += c;
    } else if (uc < 0x20 || uc >= 0x7f) {
      char szEsc[8];
      snprintf(szEsc, sizeof(szEsc), "\\u%04x", uc);
      strOut += szEsc;
    } else {
      strOut += c;
    }
  }
  return strOut + "\"";
}

inline std::string JsonBool(bool b) { return b ? "true" : "false"; }

inline std::string JsonNumber(uint64_t ull) { return std::to_string(ull); }

// "name": value, with the separator before every member but the first.
class JsonObject {
 public:
  JsonObject& Add(const char* pszName, const std::string& strValue) {
    m_str += (m_str.size() > 1 ? ", " : "") + JsonQuote(pszName) + ": " + strValue;
    return *this;
  }
  JsonObject& AddText(const char* pszName, std::string_view sv) { return Add(pszName, JsonQuote(sv)); }
  std::string Done() const { return m_str + "}"; }

 private:
  std::string m_str = "{";
};

}  // namespace pkg
