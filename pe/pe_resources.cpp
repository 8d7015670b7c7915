/*
 * Turns the three-level resource tree of a PE image into flat lists, and lays out a new resource
 * section from a flat list. Reading recurses from the root table down to the data entries; a bad
 * entry is recorded as a problem and the walk goes on with the next, within budgets that all
 * levels share. Writing keeps a fixed order: Insert sorts the slots into nested maps, Place gives
 * the pieces their offsets, and SectionWriter fills in bytes at those offsets. PlanResourceSection
 * stops at the head and the data offsets; BuildResourceSection adds the data itself.
 */
#include "pe/pe_resources.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "pe/pe_bytes.h"

namespace pe {

namespace {

// A directory table: 16 bytes (the counts of named and numbered entries at 12 and 14), then
// 8-byte entries; each leaf is a 16-byte data entry.
constexpr uint64_t kTableHeaderSize = 16;
constexpr uint64_t kNamedCountOffset = 12;
constexpr uint64_t kEntrySize = 8;
constexpr uint64_t kDataEntrySize = 16;
// In an entry's first field this marks the key as a string, in its second the target as a table.
// The other 31 bits are then the offset.
constexpr uint32_t kHighBit = 0x80000000;
// Levels count from 0 for types, so entries at level 2 point at data entries and not at further
// tables.
constexpr int kLanguageLevel = 2;

// Reading. Offsets in the directory count from its root; the root's section bounds
// everything the directory refers to.
class ResourceWalker {
  public:
    ResourceWalker(ImageView file, const PeHeaders& headers, ResourceTree& tree)
        : file_(file), headers_(headers), tree_(tree) {}

    // LocateRva sets the area that InArea and At work on, so it must succeed before any table is
    // read.
    void Walk(uint32_t rootRva) {
        if (!LocateRva(file_, headers_, rootRva, areaStart_, areaSize_)) {
            ResourceProblem problem;
            problem.kind = ResourceProblem::RootOutsideFile;
            problem.rva = rootRva;
            tree_.problems.push_back(std::move(problem));
            return;
        }
        // One path serves the whole walk: each level overwrites its own key in it, and whatever is
        // kept is copied out.
        Resource path;
        ReadTable(0, 0, path);
    }

  private:
    // Compares with the room left instead of adding, so nothing can wrap. In an area of 100 bytes,
    // offset 96 takes length 4 but not 5, and offset 101 fails before the subtraction.
    bool InArea(uint64_t offset, uint64_t length) const {
        return offset <= areaSize_ && length <= areaSize_ - offset;
    }

    // Checks nothing itself: the caller must have passed the same range to InArea.
    const uint8_t* At(uint64_t offset) const { return file_.data + areaStart_ + offset; }

    // The returned reference lets the caller add the offset, RVA or size. It points into the
    // vector, so it holds only until the next problem is pushed.
    ResourceProblem& Problem(ResourceProblem::Kind kind, const Resource& path, int depth) {
        ResourceProblem problem;
        problem.kind = kind;
        problem.path = path;
        problem.path.data = nullptr;
        problem.depth = depth;
        tree_.problems.push_back(std::move(problem));
        return tree_.problems.back();
    }

    // The budget covers the whole walk, not one table. With 65536 entries allowed, the 65537th is
    // reported once; further refusals are silent and end the loops of the tables still open.
    bool TakeEntry(const Resource& path) {
        if (entriesLeft_ > 0) {
            --entriesLeft_;
            return true;
        }
        if (!exhausted_) {
            exhausted_ = true;
            Problem(ResourceProblem::TooManyEntries, path, 0);
        }
        return false;
    }

    void ReadTable(uint32_t offset, int level, Resource& path) {
        // Offsets stay in the set after a table is done, so this stops a table shared by two
        // parents as well as a loop.
        if (!visited_.insert(offset).second) {
            Problem(ResourceProblem::DirectoryReachedTwice, path, level).offset = offset;
            return;
        }
        if (!InArea(offset, kTableHeaderSize)) {
            Problem(ResourceProblem::DirectoryOutsideFile, path, level);
            return;
        }
        // Two 16-bit counts add up to at most 131070, and the product with the entry size is taken
        // in 64 bits, so the bounds check sees the true length.
        const uint32_t count =
            ReadLe16(At(offset + kNamedCountOffset)) + ReadLe16(At(offset + kNamedCountOffset + 2));
        if (!InArea(offset + kTableHeaderSize, count * kEntrySize)) {
            Problem(ResourceProblem::EntriesOutsideFile, path, level);
            return;
        }
        // The count is tested first, so reaching a table's end takes nothing from the budget.
        for (uint32_t i = 0; i < count && TakeEntry(path); ++i) {
            ReadEntry(offset + kTableHeaderSize + i * kEntrySize, level, path);
        }
    }

    // Fills the key of this level only; deeper keys may still be a sibling's. That is why a
    // problem carries a depth: `level` while this key is unread, `level + 1` once it is read.
    void ReadEntry(uint64_t at, int level, Resource& path) {
        ResourceKey& key = level == 0 ? path.type : level == 1 ? path.name : path.language;
        switch (ReadKey(ReadLe32(At(at)), key)) {
        case KeyRead::Outside:
            Problem(ResourceProblem::NameOutsideFile, path, level);
            return;
        case KeyRead::OverBudget:
            StopForNames(path);
            return;
        case KeyRead::Read:
            break;
        }
        const uint32_t target = ReadLe32(At(at + 4));
        const bool isDirectory = (target & kHighBit) != 0;
        const uint32_t offset = target & ~kHighBit;
        if (level < kLanguageLevel && !isDirectory) {
            Problem(ResourceProblem::DataWhereDirectoryBelongs, path, level + 1);
        } else if (level < kLanguageLevel) {
            // Only levels 0 and 1 get here, so at most three tables are open at once, however the
            // file links them.
            ReadTable(offset, level + 1, path);
        } else if (isDirectory) {
            Problem(ResourceProblem::DirectoryWhereDataBelongs, path, level + 1);
        } else {
            ReadDataEntry(offset, path);
        }
    }

    enum class KeyRead { Read, Outside, OverBudget };

    // Every entry holds its own copy of its names, so a file whose entries share one long
    // name would otherwise cost time and memory in proportion to entries times its length.
    KeyRead ReadKey(uint32_t field, ResourceKey& key) {
        // Drops what the previous entry left here, so a number carries no old text and a failed
        // read leaves an empty key.
        key = ResourceKey();
        if ((field & kHighBit) == 0) {
            // Only the low 16 bits are kept: a field of 0x00010003 gives id 3.
            key.id = static_cast<uint16_t>(field);
            return KeyRead::Read;
        }
        const uint32_t offset = field & ~kHighBit;
        // The length word must lie in the area before it can be read; the characters it promises
        // are checked after that.
        if (!InArea(offset, 2)) {
            return KeyRead::Outside;
        }
        const uint16_t length = ReadLe16(At(offset));
        if (!InArea(offset + 2, length * uint64_t{2})) {
            return KeyRead::Outside;
        }
        // Comes before the subtraction, which would wrap, and before the resize, so a refused name
        // costs no memory. With 10 units left, a name of 10 passes and one of 11 does not.
        if (length > nameUnitsLeft_) {
            return KeyRead::OverBudget;
        }
        nameUnitsLeft_ -= length;
        key.isString = true;
        key.text.resize(length);
        const uint8_t* units = At(offset + 2);
        for (uint16_t i = 0; i < length; ++i) {
            key.text[i] = static_cast<char16_t>(ReadLe16(units + 2 * i));
        }
        return KeyRead::Read;
    }

    // No entry is read after the names' budget is spent.
    void StopForNames(const Resource& path) {
        // With no entries left TakeEntry ends the open loops, and `exhausted_` keeps it from
        // reporting TooManyEntries on top of NamesTooLong.
        entriesLeft_ = 0;
        exhausted_ = true;
        Problem(ResourceProblem::NamesTooLong, path, 0);
    }

    // The data entry lies at an offset from the root, but the data it names lies at an image RVA,
    // so that is mapped through the whole file and may fall outside the area.
    void ReadDataEntry(uint32_t offset, const Resource& path) {
        if (!InArea(offset, kDataEntrySize)) {
            Problem(ResourceProblem::DataEntryOutsideFile, path, 3);
            return;
        }
        Resource resource = path;
        const uint32_t rva = ReadLe32(At(offset));
        resource.size = ReadLe32(At(offset + 4));
        uint64_t fileOffset = 0;
        if (resource.size == 0) {
            resource.data = file_.data; // nothing to read, so nothing can lie outside
        } else if (MapRva(file_, headers_, rva, resource.size, fileOffset)) {
            resource.data = file_.data + fileOffset;
        } else {
            ResourceProblem& problem = Problem(ResourceProblem::DataOutsideFile, path, 3);
            problem.rva = rva;
            problem.size = resource.size;
        }
        // Also reached when the data is outside the file: the resource is then listed with its
        // stated size and null data, next to the problem.
        tree_.resources.push_back(std::move(resource));
    }

    ImageView file_;
    const PeHeaders& headers_;
    ResourceTree& tree_;
    uint64_t areaStart_ = 0;
    uint64_t areaSize_ = 0;
    std::set<uint32_t> visited_;
    uint32_t entriesLeft_ = kMaxResourceEntries;
    uint32_t nameUnitsLeft_ = kMaxResourceNameUnits;
    bool exhausted_ = false;
};

// Writing. The order of entries within a table: names first, compared upper-cased as the
// loader's binary search compares them, then numbers ascending.
struct Order {
    bool isString = false;
    std::u16string folded;
    uint16_t id = 0;

    // Folds only a to z; other characters compare by their code units. "icon" and "ICON" get the
    // same order.
    explicit Order(const ResourceKey& key) : isString(key.isString), id(key.id) {
        for (char16_t c : key.text) {
            folded.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c);
        }
    }

    // Puts "a" before "B", both before number 3, and 3 before 10. Keys of which neither is less
    // share one map node, which Child's clash test relies on.
    bool operator<(const Order& other) const {
        if (isString != other.isString) {
            return isString;
        }
        return isString ? folded < other.folded : id < other.id;
    }
};

// `slot` points into the caller's vector and is null until Insert fills it. The numbers are
// offsets from the section's start that Place sets; `string` stays 0 for a numbered key.
struct LanguageNode {
    ResourceKey key;
    const ResourceSlot* slot = nullptr;
    uint32_t string = 0;
    uint32_t dataEntry = 0;
    uint32_t data = 0;
};

struct NameNode {
    ResourceKey key;
    std::map<Order, LanguageNode> children;
    uint32_t string = 0;
    uint32_t table = 0;
};

struct TypeNode {
    ResourceKey key;
    std::map<Order, NameNode> children;
    uint32_t string = 0;
    uint32_t table = 0;
};

// A string is stored behind a 16-bit count of its characters.
constexpr uint16_t kMaxNameLength = 0xFFFF;
constexpr uint64_t kMaxSectionSize = kHighBit - 1; // offsets must leave the high bit clear

// For messages only: a character outside printable ASCII shows as a question mark.
std::string Describe(const ResourceKey& key) {
    if (!key.isString) {
        return std::to_string(key.id);
    }
    std::string text = "\"";
    for (char16_t c : key.text) {
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return text + "\"";
}

std::string DescribeEntry(const ResourceSlot& entry) {
    return "type " + Describe(entry.type) + " name " + Describe(entry.name) + " language " +
           Describe(entry.language);
}

// The node for `key` at one level, made when new; false when the level holds a key that
// differs from it only in case, which the loader could not tell apart.
template <typename Node>
Node* Child(std::map<Order, Node>& level, const ResourceKey& key, bool& clash) {
    // An existing node keeps the key it was made with. After "Icon", the key "ICON" finds the same
    // node, differs from its key and sets `clash`. Map nodes do not move, so the pointer outlasts
    // later insertions.
    auto found = level.emplace(Order(key), Node());
    Node& node = found.first->second;
    if (found.second) {
        node.key = key;
    }
    clash = !(node.key == key);
    return &node;
}

// A refusal can leave new nodes without a slot in the maps, so they must not be placed or written
// after one.
Status Insert(std::map<Order, TypeNode>& types, const ResourceSlot& entry) {
    if (entry.size > UINT32_MAX) {
        return Status::Fail(DescribeEntry(entry) + " holds more bytes than a data entry can give");
    }
    for (const ResourceKey* key : {&entry.type, &entry.name, &entry.language}) {
        if (key->isString && key->text.size() > kMaxNameLength) {
            return Status::Fail("a name of " + DescribeEntry(entry) +
                                " is longer than 65535 characters");
        }
    }
    bool typeClash = false;
    bool nameClash = false;
    bool languageClash = false;
    TypeNode* type = Child(types, entry.type, typeClash);
    NameNode* name = Child(type->children, entry.name, nameClash);
    LanguageNode* language = Child(name->children, entry.language, languageClash);
    // Tested before the slot, since otherwise two entries differing only in case would be reported
    // as one given twice.
    if (typeClash || nameClash || languageClash) {
        return Status::Fail(DescribeEntry(entry) +
                            " has a name that another entry's differs from only in case");
    }
    if (language->slot != nullptr) {
        return Status::Fail(DescribeEntry(entry) + " is given twice");
    }
    // Keeps the address, so the slots must stay where they are until the plan is done.
    language->slot = &entry;
    return Status::Ok();
}

uint64_t TableSize(size_t entries) {
    return kTableHeaderSize + entries * kEntrySize;
}

// A string's place, when the key is one.
void PlaceString(const ResourceKey& key, uint32_t& string, uint64_t& cursor) {
    if (key.isString) {
        string = static_cast<uint32_t>(cursor);
        // The length word and the characters, with no terminator: a name of 4 takes 10 bytes.
        cursor += 2 + 2 * uint64_t{key.text.size()};
    }
}

// Places every table, string, data entry and data; the section's size, or more than
// kMaxSectionSize when it would not fit.
uint64_t Place(std::map<Order, TypeNode>& types) {
    // The root table is at 0. With one type, name and language, all numbers, each table takes 24
    // bytes: they lie at 0, 24 and 48, the data entry at 72 and the data at 88.
    uint64_t cursor = TableSize(types.size());
    for (auto& [order, type] : types) {
        type.table = static_cast<uint32_t>(cursor);
        cursor += TableSize(type.children.size());
    }
    for (auto& [typeOrder, type] : types) {
        for (auto& [nameOrder, name] : type.children) {
            name.table = static_cast<uint32_t>(cursor);
            cursor += TableSize(name.children.size());
        }
    }
    for (auto& [typeOrder, type] : types) {
        PlaceString(type.key, type.string, cursor);
        for (auto& [nameOrder, name] : type.children) {
            PlaceString(name.key, name.string, cursor);
            for (auto& [languageOrder, language] : name.children) {
                PlaceString(language.key, language.string, cursor);
            }
        }
    }
    // Strings can end off a 4-byte boundary: one of 10 bytes at 72 ends at 82, and the data
    // entries start at 84.
    cursor = AlignUp(cursor, 4);
    std::vector<LanguageNode*> leaves;
    for (auto& [typeOrder, type] : types) {
        for (auto& [nameOrder, name] : type.children) {
            for (auto& [languageOrder, language] : name.children) {
                language.dataEntry = static_cast<uint32_t>(cursor);
                cursor += kDataEntrySize;
                leaves.push_back(&language);
            }
        }
    }
    // Data is placed in a second pass because it must lie behind the last data entry.
    for (LanguageNode* language : leaves) {
        cursor = AlignUp(cursor, 8);
        // Stops before the offset is cut to 32 bits. Slot sizes fit 32 bits, so the 64-bit cursor
        // cannot wrap between two tests; the end of the last data is left for the caller to test.
        if (cursor > kMaxSectionSize) {
            return cursor;
        }
        language->data = static_cast<uint32_t>(cursor);
        cursor += language->slot->size;
    }
    return cursor;
}

// Writes at planned offsets without checking them against the buffer, which must already have its
// full size. It must also be zeroed, since fields not written here, such as time stamps, are to be
// 0.
class SectionWriter {
  public:
    SectionWriter(std::vector<uint8_t>& bytes, uint32_t sectionRva)
        : bytes_(bytes), sectionRva_(sectionRva) {}

    // Writes only the two counts. They fit the entries that follow because Order sorts named keys
    // in front of numbered ones.
    template <typename Node> void Table(uint32_t at, const std::map<Order, Node>& children) {
        uint16_t named = 0;
        for (const auto& child : children) {
            named += child.second.key.isString ? 1 : 0;
        }
        WriteLe16(&bytes_[at + kNamedCountOffset], named);
        WriteLe16(&bytes_[at + kNamedCountOffset + 2],
                  static_cast<uint16_t>(children.size() - named));
    }

    // Also stores the key's string at its planned place. `target` is written as given, so the
    // caller sets the high bit for a table and leaves it clear for a data entry.
    void Entry(uint32_t at, const ResourceKey& key, uint32_t string, uint32_t target) {
        WriteLe32(&bytes_[at], key.isString ? (kHighBit | string) : key.id);
        WriteLe32(&bytes_[at + 4], target);
        if (key.isString) {
            WriteLe16(&bytes_[string], static_cast<uint16_t>(key.text.size()));
            for (size_t i = 0; i < key.text.size(); ++i) {
                WriteLe16(&bytes_[string + 2 + 2 * i], static_cast<uint16_t>(key.text[i]));
            }
        }
    }

    void Leaf(const LanguageNode& language) {
        // The one field that counts from the image and not from the section: data at 0x58 in a
        // section at 0x5000 gives 0x5058.
        WriteLe32(&bytes_[language.dataEntry], sectionRva_ + language.data);
        WriteLe32(&bytes_[language.dataEntry + 4], static_cast<uint32_t>(language.slot->size));
    }

  private:
    std::vector<uint8_t>& bytes_;
    uint32_t sectionRva_;
};

// Entries sit back to back behind their table's header, in map order, so the file's order is the
// sorted one. The root's are at 16, 24 and so on.
void Write(const std::map<Order, TypeNode>& types, SectionWriter& writer) {
    writer.Table(0, types);
    uint32_t at = kTableHeaderSize;
    for (const auto& [typeOrder, type] : types) {
        writer.Entry(at, type.key, type.string, kHighBit | type.table);
        at += kEntrySize;
        writer.Table(type.table, type.children);
        uint32_t nameAt = type.table + kTableHeaderSize;
        for (const auto& [nameOrder, name] : type.children) {
            writer.Entry(nameAt, name.key, name.string, kHighBit | name.table);
            nameAt += kEntrySize;
            writer.Table(name.table, name.children);
            uint32_t languageAt = name.table + kTableHeaderSize;
            for (const auto& [languageOrder, language] : name.children) {
                writer.Entry(languageAt, language.key, language.string, language.dataEntry);
                languageAt += kEntrySize;
                writer.Leaf(language);
            }
        }
    }
}

} // namespace

ResourceTree ReadResourceTree(ImageView file, const PeHeaders& headers) {
    ResourceTree tree;
    const uint32_t rootRva = headers.Directory(kResourceDirectory).virtualAddress.value;
    // An RVA of 0 means the image has no resources: the tree stays empty and no problem is
    // recorded.
    if (rootRva != 0) {
        ResourceWalker(file, headers, tree).Walk(rootRva);
    }
    return tree;
}

Status PlanResourceSection(const std::vector<ResourceSlot>& slots, uint32_t sectionRva,
                           ResourceLayout& layout) {
    std::map<Order, TypeNode> types;
    for (const ResourceSlot& slot : slots) {
        Status inserted = Insert(types, slot);
        if (!inserted) {
            return inserted;
        }
    }
    const uint64_t size = Place(types);
    // Subtracting keeps the test from wrapping: a section at 0xFFFFF000 may hold at most 4095
    // bytes. Up to here `layout` is untouched, so a refusal leaves it as it was.
    if (size > kMaxSectionSize || size > uint64_t{UINT32_MAX} - sectionRva) {
        return Status::Fail("the resource section would not fit in the image's address space");
    }
    // The head ends where the first data begins; a section without data is all head.
    uint64_t headSize = size;
    layout.dataOffsets.assign(slots.size(), 0);
    for (const auto& [typeOrder, type] : types) {
        for (const auto& [nameOrder, name] : type.children) {
            for (const auto& [languageOrder, language] : name.children) {
                // The distance from the first slot gives back the caller's index, since the maps
                // have reordered the slots. Insert refuses duplicates, so every slot has its own
                // leaf and gets an offset.
                layout.dataOffsets[static_cast<size_t>(language.slot - slots.data())] =
                    language.data;
                headSize = std::min<uint64_t>(headSize, language.data);
            }
        }
    }
    // Tables, strings and data entries all lie in front of the data.
    layout.size = static_cast<uint32_t>(size);
    // The zeros also serve as the padding between strings and data entries.
    layout.head.assign(static_cast<size_t>(headSize), 0);
    SectionWriter writer(layout.head, sectionRva);
    Write(types, writer);
    return Status::Ok();
}

Status BuildResourceSection(const std::vector<ResourceEntry>& entries, uint32_t sectionRva,
                            std::vector<uint8_t>& section) {
    std::vector<ResourceSlot> slots;
    slots.reserve(entries.size());
    for (const ResourceEntry& entry : entries) {
        // Slots keep the order of the entries, so dataOffsets[i] belongs to entries[i] below.
        slots.push_back({entry.type, entry.name, entry.language, entry.data.size()});
    }
    ResourceLayout layout;
    Status planned = PlanResourceSection(slots, sectionRva, layout);
    if (!planned) {
        return planned;
    }
    // Only reached when the plan succeeded, so a refusal leaves the caller's section alone.
    // Growing it with zeros before the copies gives the gaps between data their value.
    section = std::move(layout.head);
    section.resize(layout.size, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::copy(entries[i].data.begin(), entries[i].data.end(),
                  section.begin() + layout.dataOffsets[i]);
    }
    return Status::Ok();
}

} // namespace pe
