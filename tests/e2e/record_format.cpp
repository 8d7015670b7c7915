#include "tests/e2e/record_format.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace e2e {
namespace {

// Writes one to four bytes, the first carrying the length and each later one six bits: 0xE9
// becomes C3 A9, 0x20AC becomes E2 82 AC. Surrogates are not refused, which lets ToUtf8 keep an
// unpaired one.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

void AppendUtf16(std::wstring& out, uint32_t code) {
    if (code < 0x10000) {
        out.push_back(static_cast<wchar_t>(code));
        return;
    }
    // Above 0xFFFF the remaining 20 bits are shared between two units: 0x1F600 leaves 0xF600,
    // which gives D83D and DE00.
    code -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 | (code >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 | (code & 0x3FF)));
}

bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The length of the sequence a lead byte opens and the payload bits it carries; 0 when
// the byte cannot lead a sequence.
size_t SequenceLength(unsigned char lead, uint32_t* bits) {
    if (lead < 0x80) {
        *bits = lead;
        return 1;
    }
    // The masks test the length prefix and keep the bits below it: 0xC3 opens two bytes and
    // carries 3.
    if ((lead & 0xE0) == 0xC0) {
        *bits = lead & 0x1F;
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        *bits = lead & 0x0F;
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        *bits = lead & 0x07;
        return 4;
    }
    // Reached by continuation bytes, 0x80 to 0xBF, and by 0xF8 and above. The payload bits are not
    // set then, so the caller must check for 0 first.
    return 0;
}

// Escaping line breaks keeps each value on its own line, and escaping '%' keeps a literal one
// apart from an escape. An '=' may stay, since lines are split at the first one.
bool NeedsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '%';
}

int HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

// The text split into lines at '\n'; a '\r' before it is dropped, since values never hold
// a raw one.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final '\n' adds no empty line after it, but empty lines in between are kept: "a\r\nb\n"
    // gives "a" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool SplitKeyValue(const std::string& line, std::string* key, std::wstring* value) {
    // Only the first '=' separates, so "commandLine=x a=b" keeps "x a=b" as its value. A line
    // without one is refused.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    *key = line.substr(0, equals);
    return UnescapeValue(line.substr(equals + 1), value);
}

void AppendField(std::string& out, const char* key, const std::wstring& value) {
    out += key;
    out += '=';
    out += EscapeValue(value);
    out += '\n';
}

// The index counts from 0 and the message from 1, as editors do.
std::string LineError(size_t index, const char* what) {
    return "line " + std::to_string(index + 1) + ": " + what;
}

bool ParseUnsigned(const std::wstring& text, int base, uint64_t* value) {
    if (text.empty()) {
        return false;
    }
    const std::string ascii = ToUtf8(text);
    char* end = nullptr;
    *value = std::strtoull(ascii.c_str(), &end, base);
    // The whole text must be used up. The check of the first character refuses the leading blanks
    // and signs that strtoull would accept, such as "-1". A number too large for 64 bits comes
    // back as the largest value, which the callers' range checks then refuse.
    return *end == '\0' && std::isxdigit(static_cast<unsigned char>(ascii[0]));
}

// The single-valued fields of a stand-in record, by key.
struct FieldSlot {
    const char* key;
    std::wstring StandinRecord::*member;
};
// Each row is a required field, its index the number of its bit in RecordBuilder's seen_. A new
// row also needs a line in FormatStandinRecord, or written records no longer parse.
const FieldSlot kRecordFields[] = {
    {"program", &StandinRecord::program},
    {"commandLine", &StandinRecord::commandLine},
    {"currentDirectory", &StandinRecord::currentDirectory},
    {"tempPath", &StandinRecord::tempPath},
};
// One bit for each row: four rows give 15.
constexpr unsigned kAllRecordFields = (1u << std::size(kRecordFields)) - 1;

// Collects the fields of one stand-in record; each single-valued field exactly once.
class RecordBuilder {
  public:
    bool Add(const std::string& key, const std::wstring& value) {
        // Files are the one field that may repeat or be absent; they keep the order of their
        // lines.
        if (key == "file") {
            record_.files.push_back(value);
            return true;
        }
        if (key == "processId") {
            return AddProcessId(value);
        }
        for (size_t i = 0; i < std::size(kRecordFields); ++i) {
            // A key seen before no longer matches here, so a repeated field falls through to the
            // same refusal as an unknown one.
            if (key == kRecordFields[i].key && (seen_ & (1u << i)) == 0) {
                seen_ |= 1u << i;
                record_.*kRecordFields[i].member = value;
                return true;
            }
        }
        return false;
    }
    bool Complete() const { return seen_ == kAllRecordFields && hasProcessId_; }
    const StandinRecord& Record() const { return record_; }

  private:
    bool AddProcessId(const std::wstring& value) {
        uint64_t number = 0;
        // Refuses a second id, text that is not a decimal number and anything above 32 bits. The
        // flag is needed because an id of 0 could not be told from an unset one.
        if (hasProcessId_ || !ParseUnsigned(value, 10, &number) || number > 0xFFFFFFFFu) {
            return false;
        }
        record_.processId = static_cast<uint32_t>(number);
        hasProcessId_ = true;
        return true;
    }

    StandinRecord record_;
    unsigned seen_ = 0;
    bool hasProcessId_ = false;
};

// Takes the fields of a run result one by one: the four numbers, and the boxes as
// caption-then-text pairs.
class RunResultReader {
  public:
    explicit RunResultReader(RunResult* result) : result_(result) {}

    bool Apply(const std::string& key, const std::wstring& value) {
        if (key == "box.caption" || key == "box.text") {
            return ApplyBoxField(key, value);
        }
        return ApplyNumber(key, value);
    }

    // What keeps the fields read so far from being a whole result; null when nothing does.
    const char* Problem() const {
        if (seen_ != kAllNumbers || expectText_) {
            return "a field is missing";
        }
        // The code is written twice, in hexadecimal and as a signed number, and both must name the
        // same 32 bits: 0xC0000005 goes with -1073741819. Checking at the end makes the order of
        // the two lines irrelevant.
        if (signedText_ != std::to_wstring(static_cast<int32_t>(result_->exitCode))) {
            return "exitCode and exitCodeSigned disagree";
        }
        return nullptr;
    }

  private:
    // One bit for each number; together they make the 15 that Problem asks for.
    enum : unsigned { kStartError = 1, kTimedOut = 2, kExitCode = 4, kExitCodeSigned = 8 };
    static constexpr unsigned kAllNumbers = 15;

    bool ApplyNumber(const std::string& key, const std::wstring& value) {
        uint64_t number = 0;
        if (key == "startError") {
            seen_ |= kStartError;
            const bool ok = ParseUnsigned(value, 10, &number) && number <= 0xFFFFFFFFu;
            result_->startError = static_cast<uint32_t>(number);
            return ok;
        }
        if (key == "timedOut") {
            seen_ |= kTimedOut;
            result_->timedOut = value == L"1";
            return value == L"0" || value == L"1";
        }
        if (key == "exitCode") {
            seen_ |= kExitCode;
            // Exactly "0x" and eight digits, as FormatRunResult writes it, so a shortened code is
            // refused.
            const bool ok = value.size() == 10 && value.compare(0, 2, L"0x") == 0 &&
                            ParseUnsigned(value.substr(2), 16, &number);
            result_->exitCode = static_cast<uint32_t>(number);
            return ok;
        }
        if (key == "exitCodeSigned") {
            seen_ |= kExitCodeSigned;
            // Kept as text and judged only in Problem, since exitCode may not have been read yet.
            signedText_ = value;
            return true;
        }
        return false;
    }

    bool ApplyBoxField(const std::string& key, const std::wstring& value) {
        const bool isCaption = key == "box.caption";
        // Refuses a caption while a text is due and a text without a caption before it. This also
        // guarantees that boxes is not empty when back() is used below.
        if (isCaption == expectText_) {
            return false;
        }
        if (isCaption) {
            result_->boxes.push_back(ObservedBox{value, L""});
        } else {
            result_->boxes.back().text = value;
        }
        // A caption makes a text due and a text clears that again; a caption left alone at the end
        // is found by Problem.
        expectText_ = isCaption;
        return true;
    }

    RunResult* result_;
    unsigned seen_ = 0;
    bool expectText_ = false;
    std::wstring signedText_;
};

} // namespace

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t unit = static_cast<uint16_t>(text[i]);
        // A high and a low unit are joined into one code: D83D and DE00 give 0x1F600. An unpaired
        // one is written as three bytes of its own, so even malformed command lines survive the
        // way out and back.
        if (IsHighSurrogate(unit) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<uint16_t>(text[i + 1]))) {
            const uint32_t low = static_cast<uint16_t>(text[++i]);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, unit);
    }
    return out;
}

bool FromUtf8(const std::string& bytes, std::wstring* text) {
    text->clear();
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        const size_t length = SequenceLength(static_cast<unsigned char>(bytes[i]), &code);
        // Refuses a byte that cannot lead and a sequence cut off by the end of the text, before
        // the loop below reads its bytes.
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and ends as 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        AppendUtf16(*text, code);
        i += length;
    }
    return true;
}

std::string EscapeValue(const std::wstring& value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Escaping works on the UTF-8 bytes. Those of characters beyond ASCII are all 0x80 or above,
    // so they pass unchanged and only true control characters and '%' are touched: "50%" and a
    // line break become "50%25%0A".
    for (const char c : ToUtf8(value)) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (NeedsEscape(byte)) {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool UnescapeValue(const std::string& escaped, std::wstring* value) {
    std::string bytes;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            bytes += escaped[i];
            continue;
        }
        // Both digits must still be there: "%4" at the end is refused, "%41" gives "A".
        if (i + 2 >= escaped.size()) {
            return false;
        }
        const int high = HexDigitValue(escaped[i + 1]);
        const int low = HexDigitValue(escaped[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Decoded only once all bytes are restored, because escapes may spell a single character
    // together: "%C3%A9" is one.
    return FromUtf8(bytes, value);
}

std::wstring StandinRecord::Arguments() const {
    size_t i = 0;
    bool quoted = false;
    // Passes over the program's name, which ends at the first blank outside quotes: "C:\a b\s.exe"
    // in quotes followed by -install leaves -install. A quote that is never closed takes the whole
    // line, and the result is empty.
    while (i < commandLine.size() && (commandLine[i] > L' ' || quoted)) {
        if (commandLine[i] == L'"') {
            quoted = !quoted;
        }
        ++i;
    }
    // Only the blanks before the first argument are dropped; those at the end of the line stay, so
    // tests can compare the rest exactly.
    while (i < commandLine.size() && commandLine[i] >= 1 && commandLine[i] <= L' ') {
        ++i;
    }
    return commandLine.substr(i);
}

std::string FormatStandinRecord(const StandinRecord& record) {
    std::string out = "[record]\n";
    AppendField(out, "program", record.program);
    // Digits need no escaping, so the id is written directly.
    out += "processId=" + std::to_string(record.processId) + "\n";
    AppendField(out, "commandLine", record.commandLine);
    AppendField(out, "currentDirectory", record.currentDirectory);
    AppendField(out, "tempPath", record.tempPath);
    for (const std::wstring& file : record.files) {
        AppendField(out, "file", file);
    }
    out += "[end]\n";
    return out;
}

bool ParseStandinLog(const std::string& text, std::vector<StandinRecord>* records,
                     std::string* error) {
    records->clear();
    const std::vector<std::string> lines = SplitLines(text);
    bool inRecord = false;
    RecordBuilder builder;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Records may follow one another with empty lines between them. The markers hold no '=',
        // so a field line cannot be taken for one.
        if (!inRecord) {
            if (line.empty()) {
                continue;
            }
            if (line != "[record]") {
                *error = LineError(i, "expected [record]");
                return false;
            }
            inRecord = true;
            // A fresh builder, or the fields of the previous record would count as repeated.
            builder = RecordBuilder();
            continue;
        }
        if (line == "[end]") {
            if (!builder.Complete()) {
                *error = LineError(i, "record lacks a field");
                return false;
            }
            records->push_back(builder.Record());
            inRecord = false;
            continue;
        }
        std::string key;
        std::wstring value;
        if (!SplitKeyValue(line, &key, &value) || !builder.Add(key, value)) {
            *error = LineError(i, "bad, unknown or repeated field");
            return false;
        }
    }
    // The text ended before [end], as when the writer was stopped halfway. Records completed
    // before that remain in the list.
    if (inRecord) {
        *error = "the last record is unfinished";
        return false;
    }
    return true;
}

std::string FormatRunResult(const RunResult& result) {
    // The four lines take at most 80 characters and the NUL, so nothing is cut off.
    char numbers[160];
    std::snprintf(numbers, sizeof(numbers),
                  "startError=%" PRIu32 "\ntimedOut=%d\nexitCode=0x%08" PRIx32
                  "\nexitCodeSigned=%" PRId32 "\n",
                  result.startError, result.timedOut ? 1 : 0, result.exitCode,
                  static_cast<int32_t>(result.exitCode));
    std::string out = numbers;
    for (const ObservedBox& box : result.boxes) {
        AppendField(out, "box.caption", box.caption);
        AppendField(out, "box.text", box.text);
    }
    return out;
}

bool ParseRunResult(const std::string& text, RunResult* result, std::string* error) {
    *result = RunResult();
    // The reader fills the result that was just reset, so no box of an earlier run remains in it.
    RunResultReader reader(result);
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string key;
        std::wstring value;
        if (!SplitKeyValue(lines[i], &key, &value) || !reader.Apply(key, value)) {
            *error = LineError(i, "bad or unknown field");
            return false;
        }
    }
    // Absent fields show only after the last line, so this message names no line.
    if (const char* problem = reader.Problem()) {
        *error = problem;
        return false;
    }
    return true;
}

} // namespace e2e
