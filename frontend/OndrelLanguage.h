// The language of the window's captions: a code chosen once at start from the user's locale, and
// the caption table the call buttons and door titles are translated through.
#pragma once
#include <string>

#include "zvtypes.h"

enum : SHORT {
    ZV_LANG_ENGLISH = 1,  // also every language without texts of its own
    ZV_LANG_DUTCH = 32,   // Belgium: Dutch texts, for French speakers too
    ZV_LANG_FRENCH = 33,  // a column of the table that no locale selects
    ZV_LANG_SPANISH = 34,
    ZV_LANG_GERMAN = 49,
};

// The code for a POSIX locale name ("de_CH.UTF-8", "hsb_DE", "es_AR@euro", "C", null). A name
// without a territory stands for its language's home country ("de" as "de_DE").
SHORT LanguageFromLocale(const char* locale);
// LanguageFromLocale of LANG.
SHORT InitLanguage();

// The caption of text in the language of code: the table's keys match without regard to case;
// text without a key, and every code without a column, give text unchanged.
std::string Translate(const std::string& text, SHORT code);
