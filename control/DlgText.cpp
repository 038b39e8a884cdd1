/*
 * Measures, cuts and copies UTF-8 by looking at byte patterns alone, without checking that the
 * text is valid UTF-8.
 */
#include "DlgText.h"

#include <cstring>

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string DlgCutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // With maxBytes 2, "aé" (61 C3 A9) has A9 at index 2, so end drops to 1 and "a" is left.
    size_t end = maxBytes;
    // Step back over the continuation bytes to the lead byte of the sequence that did not fit.
    while (end > 0 && Continuation((unsigned char)text[end]))
        end--;
    return text.substr(0, end);
}

void DlgCopyUtf8(char* field, size_t size, const std::string& text)
{
    if (!field || size == 0)
        return;
    // Anything after an embedded zero is dropped first, and size - 1 keeps room for the
    // terminator.
    const std::string cut = DlgCutUtf8(text.substr(0, strnlen(text.c_str(), text.size())), size - 1);
    memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

size_t DlgUtf8Length(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += Continuation(c) ? 0 : 1;
    return n;
}

bool DlgAddressTextOk(const std::string& text) { return text.find_first_of("\r\n|") == std::string::npos; }
