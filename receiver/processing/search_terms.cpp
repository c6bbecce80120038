/*
 * Folds names to lower case with a fixed character table and joins them into a newline-separated,
 * duplicate-free, size-capped search text. foldSearchCase walks the text one UTF-8 character at a
 * time and looks each one up in a map built once from the two parallel tables. frameSearchTerms
 * cuts each frame name at a control byte or at maxSearchNameBytes, folds it, and hands it to
 * mergeSearchTerms, which appends only lines not yet present and only while the total stays within
 * the cap.
 */
#include "receiver/processing/search_terms.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace crashreporter {

// searchFolds pairs the two tables by position, so a character added to one and not the other
// shifts every later fold.
const std::string_view searchFoldFrom = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞĀĂĄĆĈĊČĎĐĒĔĖĘĚĜĞĠĢĤĦĨĪĬĮĲĴĶĹĻĽĿŁŃŅŇŊŌŎŐŒŔŖŘŚŜŞŠŢŤŦŨŪŬŮŰŲŴŶŸŹŻŽƁƂƄƆƇƉƊƋƎƏƐƑƓƔƖƗƘƜƝƟƠƢƤƦƧƩƬƮƯƱƲƳƵƷƸƼǄǇǊǍǏǑǓǕǗǙǛǞǠǢǤǦǨǪǬǮǱǴǶǷǸǺǼǾȀȂȄȆȈȊȌȎȐȒȔȖȘȚȜȞȠȢȤȦȨȪȬȮȰȲȺȻȽȾɁɃɄɅɆɈɊɌɎͰͲͶͿΆΈΉΊΌΎΏΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩΪΫϏϘϚϜϞϠϢϤϦϨϪϬϮϴϷϹϺϽϾϿЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯѠѢѤѦѨѪѬѮѰѲѴѶѸѺѼѾҀҊҌҎҐҒҔҖҘҚҜҞҠҢҤҦҨҪҬҮҰҲҴҶҸҺҼҾӀӁӃӅӇӉӋӍӐӒӔӖӘӚӜӞӠӢӤӦӨӪӬӮӰӲӴӶӸӺӼӾԀԂԄԆԈԊԌԎԐԒԔԖԘԚԜԞԠԢԤԦԨԪԬԮḀḂḄḆḈḊḌḎḐḒḔḖḘḚḜḞḠḢḤḦḨḪḬḮḰḲḴḶḸḺḼḾṀṂṄṆṈṊṌṎṐṒṔṖṘṚṜṞṠṢṤṦṨṪṬṮṰṲṴṶṸṺṼṾẀẂẄẆẈẊẌẎẐẒẔẞẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸỺỼỾ";
const std::string_view searchFoldTo = "abcdefghijklmnopqrstuvwxyz"
                                      "àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþāăąćĉċčďđēĕėęěĝğġģĥħĩīĭįĳĵķĺļľŀłńņňŋōŏőœŕŗřśŝşšţťŧũūŭůűųŵŷÿźżžɓƃƅɔƈɖɗƌǝəɛƒɠɣɩɨƙɯɲɵơƣƥʀƨʃƭʈưʊʋƴƶʒƹƽǆǉǌǎǐǒǔǖǘǚǜǟǡǣǥǧǩǫǭǯǳǵƕƿǹǻǽǿȁȃȅȇȉȋȍȏȑȓȕȗșțȝȟƞȣȥȧȩȫȭȯȱȳⱥȼƚⱦɂƀʉʌɇɉɋɍɏͱͳͷϳάέήίόύώαβγδεζηθικλμνξοπρστυφχψωϊϋϗϙϛϝϟϡϣϥϧϩϫϭϯθϸϲϻͻͼͽѐёђѓєѕіїјљњћќѝўџабвгдежзийклмнопрстуфхцчшщъыьэюяѡѣѥѧѩѫѭѯѱѳѵѷѹѻѽѿҁҋҍҏґғҕҗҙқҝҟҡңҥҧҩҫҭүұҳҵҷҹһҽҿӏӂӄӆӈӊӌӎӑӓӕӗәӛӝӟӡӣӥӧөӫӭӯӱӳӵӷӹӻӽӿԁԃԅԇԉԋԍԏԑԓԕԗԙԛԝԟԡԣԥԧԩԫԭԯḁḃḅḇḉḋḍḏḑḓḕḗḙḛḝḟḡḣḥḧḩḫḭḯḱḳḵḷḹḻḽḿṁṃṅṇṉṋṍṏṑṓṕṗṙṛṝṟṡṣṥṧṩṫṭṯṱṳṵṷṹṻṽṿẁẃẅẇẉẋẍẏẑẓẕßạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹỻỽỿ";

namespace {

// The length of the UTF-8 character `text` starts with (1 to 4), or 0 when it
// does not start with one (a stray byte is kept as it is).
std::size_t utf8CharacterLength(std::string_view text) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // A lead byte from 0x80 to 0xC1, or 0xF5 and up, gives 0; for example C3 A9 gives 2.
    std::size_t length = byte(0) < 0x80 ? 1 : byte(0) >= 0xC2 && byte(0) < 0xE0 ? 2 : byte(0) >= 0xE0 && byte(0) < 0xF0 ? 3
                         : byte(0) >= 0xF0 && byte(0) < 0xF5                    ? 4
                                                                                 : 0;
    // A character cut off by the end of the text, or a lead byte not followed by 10xxxxxx bytes,
    // counts as no character.
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t at = 1; at < length; ++at)
        if ((byte(at) & 0xC0) != 0x80) return 0;
    return length;
}

// Each character of searchFoldFrom to its lower case, as UTF-8 texts.
const std::unordered_map<std::string_view, std::string_view>& searchFolds() {
    // Built once, on first use; keys and values are views into the two static tables, so they stay
    // valid for the program's life.
    static const auto folds = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        std::string_view from = searchFoldFrom, to = searchFoldTo;
        while (!from.empty() && !to.empty()) {
            std::size_t fromLength = utf8CharacterLength(from), toLength = utf8CharacterLength(to);
            map.emplace(from.substr(0, fromLength), to.substr(0, toLength));
            from.remove_prefix(fromLength);
            to.remove_prefix(toLength);
        }
        return map;
    }();
    return folds;
}

} // namespace

std::string foldSearchCase(std::string_view text) {
    const auto& folds = searchFolds();
    std::string folded;
    folded.reserve(text.size());
    while (!text.empty()) {
        // A byte that starts no UTF-8 character is taken alone and copied unchanged, so the walk
        // always advances.
        std::size_t length = std::max<std::size_t>(utf8CharacterLength(text), 1);
        std::string_view character = text.substr(0, length);
        // Single bytes other than A-Z are never in the map, so other ASCII skips the lookup; for
        // example "Foo_Bar" becomes "foo_bar".
        auto found = length > 1 || (character[0] >= 'A' && character[0] <= 'Z') ? folds.find(character) : folds.end();
        folded += found != folds.end() ? found->second : character;
        text.remove_prefix(length);
    }
    return folded;
}

namespace {

// Lines of a search text; a line break inside a name would split it, so names
// carry none (they are cut at the first control byte).
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Empty lines are dropped: "a\n\nb\n" gives just "a" and "b".
        if (!line.empty()) found.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

std::string searchName(std::string_view name) {
    // Stops at the first byte below 0x20, '\n' included, so a name never adds a second line.
    std::size_t end = 0;
    while (end < name.size() && end < maxSearchNameBytes && static_cast<unsigned char>(name[end]) >= 0x20) ++end;
    // Cut between UTF-8 characters: a continuation byte is 10xxxxxx.
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    // A cut inside a character drops that character whole: 255 ASCII bytes and then a two-byte
    // character stop at 256 on the continuation byte and back up to 255.
    return foldSearchCase(name.substr(0, end));
}

} // namespace

std::string mergeSearchTerms(std::string_view existing, std::string_view added, std::size_t maxBytes) {
    std::string merged(existing.substr(0, std::min(existing.size(), maxBytes)));
    std::unordered_set<std::string_view> known;
    // The views point into `existing` and `added`, which outlive this call; each line taken is
    // inserted too, so a line repeated within `added` appears once.
    for (std::string_view line : lines(existing)) known.insert(line);
    std::vector<std::string_view> addedLines = lines(added);
    for (std::string_view line : addedLines) {
        if (known.count(line)) continue;
        std::size_t needed = line.size() + (merged.empty() ? 0 : 1);
        // A line that does not fit is skipped, not a stop, because a shorter later line may still
        // fit: with maxBytes 10 and "abc", "defgh" needs 6 bytes with its '\n' and gives
        // "abc\ndefgh".
        if (merged.size() + needed > maxBytes) continue;
        if (!merged.empty()) merged += '\n';
        merged += line;
        known.insert(line);
    }
    return merged;
}

std::string frameSearchTerms(const std::vector<ReportFrame>& frames) {
    std::string names;
    auto add = [&](std::string_view name) {
        std::string folded = searchName(name);
        if (!folded.empty()) names = mergeSearchTerms(names, folded, maxSearchTextBytes);
    };
    for (std::size_t i = 0; i < frames.size() && i < searchFramesRead; ++i) {
        const ReportFrame& frame = frames[i];
        // A frame's inlined calls are added before its own function, module and file.
        for (const InlinedCall& call : frame.inlined) {
            add(call.function);
            add(call.file);
        }
        add(frame.function);
        add(frame.module);
        add(frame.file);
    }
    return names;
}

} // namespace crashreporter
