// Writes configuration texts as the configuration server sends them: blocks separated by 0x06,
// the entries of a block by 0x03, the items of an entry by ";". Header-only and free of the test
// framework, so that the fake configuration server and other tests can use it.
//
//   CConfigTextBuilder()
//       .Sip({"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100"})
//       .Block({{"CameraName=Front", "CameraURL=rtsp://cam/1"}, {"CameraName=Back"}})
//       .Text();
#pragma once
#include <string>
#include <vector>

class CConfigTextBuilder {
public:
    typedef std::vector<std::string> Entry;

    // A SIP block: its items joined with ";" (the first item should begin with "SIP").
    CConfigTextBuilder& Sip(const Entry& items) { return Raw(Join(items, ';')); }
    // A camera, door or switch block: each entry's items joined with ";", the entries with 0x03.
    CConfigTextBuilder& Block(const std::vector<Entry>& entries)
    {
        std::vector<std::string> texts;
        for (const Entry& entry : entries)
            texts.push_back(Join(entry, ';'));
        return Raw(Join(texts, '\x03'));
    }
    // A block written as it stands.
    CConfigTextBuilder& Raw(const std::string& block)
    {
        m_blocks.push_back(block);
        return *this;
    }
    std::string Text() const { return Join(m_blocks, '\x06'); }

    // The file form: one block a paragraph (blocks separated by blank lines), one entry a line,
    // items already separated by ";" inside the line. Carriage returns are ignored.
    static std::string FromParagraphs(const std::string& file)
    {
        CConfigTextBuilder builder;
        std::vector<std::string> entries;
        std::string line;
        auto endBlock = [&]() {
            if (!entries.empty())
                builder.Raw(Join(entries, '\x03'));
            entries.clear();
        };
        for (size_t i = 0; i <= file.size(); i++) {
            char c = i < file.size() ? file[i] : '\n';
            if (c == '\r')
                continue;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.empty())
                endBlock();
            else
                entries.push_back(line);
            line.clear();
        }
        endBlock();
        return builder.Text();
    }

    static std::string Join(const std::vector<std::string>& parts, char sep)
    {
        std::string text;
        for (size_t i = 0; i < parts.size(); i++) {
            if (i)
                text += sep;
            text += parts[i];
        }
        return text;
    }

private:
    std::vector<std::string> m_blocks;
};
