// Texts of the control's dialogs: a view's limits count characters, the records and the registry
// fields they end in count bytes, so every text is cut to its field's bytes at a UTF-8 character
// boundary (79 characters of a name can take 316 bytes).
#pragma once
#include <cstddef>
#include <string>

// The longest prefix of text that fits in maxBytes without splitting a UTF-8 sequence.
std::string DlgCutUtf8(const std::string& text, size_t maxBytes);
// Copies text into a field of size bytes (with its terminating zero), cut as above.
void DlgCopyUtf8(char* field, size_t size, const std::string& text);
// Characters of a UTF-8 text (continuation bytes not counted).
size_t DlgUtf8Length(const std::string& text);
// true when text may go into a command line or a SIP header: no CR, LF or "|".
bool DlgAddressTextOk(const std::string& text);

// A modal dialog's answer.
constexpr int ZV_IDOK = 1;
constexpr int ZV_IDCANCEL = 2;
