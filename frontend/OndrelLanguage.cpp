/*
 * Turns a locale name into a language code and looks captions up by that code. LanguageFromLocale
 * cuts the name into language and territory and tests them against fixed lists; a name that no
 * test accepts ends as English. Translate needs only the code and the constant table, so nothing
 * here changes at run time.
 */
#include "OndrelLanguage.h"

#include <cstdlib>
#include <cstring>

namespace {

// A key must be written in lower case, since Translate lowers only the text it is given.
struct Caption {
    const char* key;
    const char* dutch;
    const char* french;
    const char* spanish;
    // One text is split after \x96 because the next letter, f, is a hex digit and would be read as
    // part of the escape.
    const char* german;
};

// UTF-8, as every text of the window.
const Caption kCaptions[] = {
    {"accept", "Accepteer", "Accepter", "Aceptar", "Annehmen"},
    {"answer", "Beantwoorden", "R\xC3\xA9pondre", "Respuesta", "Antworten"},
    {"decline", "Weigeren", "Ignorer", "Rechazar", "Ablehnen"},
    {"cancel", "Verbreek", "Raccrocher", "Cancelar", "Auflegen"},
    {"open door", "Open deur", "Ouvrir porte", "Abrir puerta", "T\xC3\xBCre \xC3\x96" "ffnen"},
    {"call door", "Oproep deur", "Appeler porte", "Llamar puerta", "T\xC3\xBCrruf"},
};

// The Spanish-speaking countries that have their own Spanish locale identifier.
const char* const kSpanishTerritories[] = {"ES", "MX", "GT", "CR", "PA", "DO", "VE", "CO", "PE", "AR",
                                           "EC", "CL", "UY", "PY", "BO", "SV", "HN", "NI", "PR", "US"};
const char* const kGermanTerritories[] = {"DE", "CH", "AT", "LU", "LI"};

// The length comes from the array's type, so a new entry needs no count. The match is exact, case
// included.
template <size_t N>
bool Holds(const char* const (&list)[N], const std::string& item)
{
    for (const char* entry : list)
        if (item == entry)
            return true;
    return false;
}

std::string Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

}  // namespace

SHORT LanguageFromLocale(const char* locale)
{
    if (!locale)
        return ZV_LANG_ENGLISH;
    // language[_territory][.codeset][@modifier]
    std::string name = locale;
    // "de_CH.UTF-8" is cut to "de_CH", then to "de" and "CH", which gives German; "de_BE" is not
    // listed and gives English.
    name = name.substr(0, name.find_first_of(".@"));
    size_t bar = name.find('_');
    std::string language = name.substr(0, bar);
    std::string territory = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    // These two are decided by language alone, whatever the territory.
    if (language == "hsb" || language == "dsb")
        return ZV_LANG_GERMAN;
    if (language == "de")
        return Holds(kGermanTerritories, territory.empty() ? "DE" : territory) ? ZV_LANG_GERMAN : ZV_LANG_ENGLISH;
    // Only Belgium counts here: "fr_FR" and "nl_NL" fall through to English.
    if ((language == "fr" || language == "nl") && territory == "BE")
        return ZV_LANG_DUTCH;
    if (language == "es")
        return Holds(kSpanishTerritories, territory.empty() ? "ES" : territory) ? ZV_LANG_SPANISH : ZV_LANG_ENGLISH;
    return ZV_LANG_ENGLISH;
}

// getenv returns null when LANG is not set, which gives English.
SHORT InitLanguage() { return LanguageFromLocale(getenv("LANG")); }

std::string Translate(const std::string& text, SHORT code)
{
    const std::string key = Lower(text);
    for (const Caption& c : kCaptions) {
        if (key != c.key)
            continue;
        switch (code) {
        case ZV_LANG_DUTCH:
            return c.dutch;
        case ZV_LANG_FRENCH:
            return c.french;
        case ZV_LANG_SPANISH:
            return c.spanish;
        case ZV_LANG_GERMAN:
            return c.german;
        // The caller's own spelling comes back, not the lowered key.
        default:
            return text;
        }
    }
    return text;
}
