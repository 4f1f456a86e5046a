/*
 * Serves the page's menu, resource-closing and theme commands from a table of numbered nodes, and
 * passes changes on to a MenuHost that shows them. A changing command checks its arguments and
 * edits the nodes under the table's lock, releases the lock, then calls the host, whose completion
 * callback settles the reply. Reads of menu state are answered straight from the table. Clicks
 * travel the other way: the host reports a rid to activated(), which hands the item's id to the
 * app. install_menus sets that listener and registers the commands. The recording host at the end
 * logs requests in place of drawing them.
 */
#include "framework/menus.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "framework/acl.h"
#include "framework/app.h"
#include "framework/json_text.h"
#include "framework/plugin_args.h"
#include "json/record.h"

namespace velmoran::json {

template <>
struct Describe<framework::MenuKind> {
    using K = framework::MenuKind;
    // These are the spellings the page sends for a kind. kind_name writes the same words back in
    // replies, so a new kind has to be added in both places.
    static constexpr auto enumeration = json::enumeration<K>(
        "MenuKind", json::unit("menu", K::Menu), json::unit("submenu", K::Submenu),
        json::unit("item", K::Item), json::unit("check", K::Check), json::unit("predefined", K::Predefined));
};

template <>
struct Describe<framework::Predefined> {
    using P = framework::Predefined;
    // The names a page puts in an item's "predefined" field. The recording host logs its actions
    // with the same names, so renaming one changes that log too.
    static constexpr auto enumeration =
        json::enumeration<P>("Predefined", json::unit("separator", P::Separator), json::unit("undo", P::Undo),
                             json::unit("redo", P::Redo), json::unit("cut", P::Cut),
                             json::unit("copy", P::Copy), json::unit("paste", P::Paste),
                             json::unit("select_all", P::SelectAll), json::unit("minimize", P::Minimize),
                             json::unit("maximize", P::Maximize), json::unit("fullscreen", P::Fullscreen),
                             json::unit("close_window", P::CloseWindow), json::unit("quit", P::Quit));
};

template <>
struct Describe<framework::Theme> {
    using T = framework::Theme;
    static constexpr auto enumeration =
        json::enumeration<T>("Theme", json::unit("light", T::Light), json::unit("dark", T::Dark));
};

}  // namespace velmoran::json

namespace velmoran::framework {

namespace {

// A tree the page sends in one call is bounded, so a runaway page can't make the main thread build
// widgets for ever.
constexpr std::size_t kMaxTreeItems = 4096;
// The root is read at depth 0, so a node at depth 16 is still accepted and one at depth 17 is
// refused. The limit also bounds the recursion of read_tree.
constexpr std::size_t kMaxDepth = 16;

// Lowers byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char can hold for non-ASCII text.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The keysym names of the keys a shortcut may name besides letters, digits and F1 to F24.
struct NamedKey {
    std::string_view name;  // as written, compared without case
    std::string_view keysym;
};
// Names are stored in lower case because the token is lowered before the comparison; an entry with
// a capital would never match. Several spellings may lead to one keysym, as "esc" and "escape" do.
constexpr NamedKey kNamedKeys[] = {
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {",", "comma"},
    {"comma", "comma"},
    {".", "period"},
    {"period", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"=", "equal"},
    {"-", "minus"},
    {"+", "plus"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"'", "apostrophe"},
    {"`", "grave"},
};

// Turns the key part of a shortcut into a keysym name, trying a single letter or digit first, then
// a function key, then the table. Nothing comes back for a key it can't name, and the caller turns
// that into a refusal.
std::optional<std::string> keysym_of(std::string_view token) {
    // A letter becomes its lower-case keysym: "N" gives "n", and Shift is carried only by the
    // modifier flag.
    if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0]))) return lower(token);
    std::string l = lower(token);
    // The length limit keeps the number to two digits, so std::stoi can't overflow. A lone "f" has
    // already been taken as a letter above.
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        int n = std::stoi(l.substr(1));
        // "f5" gives "F5" and "f24" gives "F24", while "f0" and "f25" have the right shape but no
        // key, so they are refused without a look at the table.
        if (n >= 1 && n <= 24) return fmt::format("F{}", n);
        return std::nullopt;
    }
    for (const auto& k : kNamedKeys)
        if (l == k.name) return std::string(k.keysym);
    return std::nullopt;
}

Error unreadable_shortcut(std::string_view text) {
    return Error(
        fmt::format("\"{}\" is not a keyboard shortcut this app can read; write one like "
                    "\"CmdOrCtrl+Shift+N\" or \"F11\".",
                    text));
}

std::string_view kind_name(MenuKind kind) {
    switch (kind) {
        case MenuKind::Menu:
            return "menu";
        case MenuKind::Submenu:
            return "submenu";
        case MenuKind::Item:
            return "item";
        case MenuKind::Check:
            return "check";
        case MenuKind::Predefined:
            return "predefined";
    }
    return "item";
}

// The label and shortcut of a predefined item when the page gives none.
std::string_view predefined_text(Predefined p) {
    // The underscore stands before the mnemonic letter, as GTK labels write it: "Cu_t" reads as
    // Cut with the t underlined.
    switch (p) {
        case Predefined::Separator:
            return "";
        case Predefined::Undo:
            return "_Undo";
        case Predefined::Redo:
            return "_Redo";
        case Predefined::Cut:
            return "Cu_t";
        case Predefined::Copy:
            return "_Copy";
        case Predefined::Paste:
            return "_Paste";
        case Predefined::SelectAll:
            return "Select _All";
        case Predefined::Minimize:
            return "Mi_nimize";
        case Predefined::Maximize:
            return "Ma_ximize";
        case Predefined::Fullscreen:
            return "_Full Screen";
        case Predefined::CloseWindow:
            return "_Close Window";
        case Predefined::Quit:
            return "_Quit";
    }
    return "";
}

// These texts go through parse_accelerator like the page's own, so each must be in the form it
// reads. Separator, Minimize and Maximize have no shortcut and fall to the default.
std::optional<std::string_view> predefined_shortcut(Predefined p) {
    switch (p) {
        case Predefined::Undo:
            return "Ctrl+Z";
        case Predefined::Redo:
            return "Ctrl+Shift+Z";
        case Predefined::Cut:
            return "Ctrl+X";
        case Predefined::Copy:
            return "Ctrl+C";
        case Predefined::Paste:
            return "Ctrl+V";
        case Predefined::SelectAll:
            return "Ctrl+A";
        case Predefined::Fullscreen:
            return "F11";
        case Predefined::CloseWindow:
            return "Ctrl+W";
        case Predefined::Quit:
            return "Ctrl+Q";
        default:
            return std::nullopt;
    }
}

// The one test of whether a node may have children. The same kinds are refused a keyboard
// shortcut, both when created and when changed later.
bool holds_items(MenuKind kind) {
    return kind == MenuKind::Menu || kind == MenuKind::Submenu;
}

// The JSON form of a node in the replies of items, get and remove_at. The id may be any text the
// page chose, so it goes through the JSON writer; the rid and kind need no escaping.
std::string describe_node(const MenuNode& n) {
    return fmt::format("{{\"rid\":{},\"id\":{},\"kind\":\"{}\"}}", n.rid, to_json_text(n.id),
                       kind_name(n.kind));
}

std::string gone_text(std::uint32_t rid) {
    return fmt::format("There is no menu object {}: it was freed, or the page that made it is gone.", rid);
}

// Settles the call before returning, for commands that need nothing from the host.
template <class F>
void answer_now(Call& call, F&& run) {
    Result<std::string> json = run();
    if (json)
        call.reply.resolve_json(std::move(*json));
    else
        call.reply.reject(json.error().message);
}

// The call's reply handle, kept until the host has done the change; then answered with `json`.
MenuHost::Done reply_when_done(Call& call, std::string json = "null") {
    // Moves the reply out of the call, so the call can't be answered directly after this. The
    // handle is shared because a std::function must be copyable, and it outlives the call when the
    // host finishes later.
    auto handle = std::make_shared<ReplyHandle>(std::move(call.reply));
    return [handle, json = std::move(json)] { handle->resolve_json(json); };
}

// A field of a tree description: `path` names it in a refusal ("items[2].text").
template <class T>
Result<std::optional<T>> field(const Call& call, const json::Value& object, std::string_view key,
                               const std::string& path) {
    // A missing field and an explicit null both read as an empty optional; only a value of the
    // wrong type is an error. A caller that must tell the two apart has to look at the object
    // itself.
    const json::Value* v = object.get(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto read = json::from_value<T>(*v);
    if (!read)
        return fail(
            invalid_args(call.name, "options", fmt::format("{}{}: {}", path, key, read.error().message)));
    return std::optional<T>(std::move(*read));
}

}  // namespace

// Tells whether the window may take the key before the page does. Plain typing must stay with the
// page, so a shortcut needs Ctrl, Alt or Super, or must be a function key; Shift alone is not
// enough.
bool Accelerator::window_wide() const {
    static const std::set<std::string_view> page_keys = {"Return", "Escape", "Tab",  "Up",
                                                         "Down",   "Left",   "Right"};
    // These keys stay with the page even with modifiers: "Ctrl+Left" is not window-wide, while
    // "Ctrl+Home" is.
    if (page_keys.contains(key)) return false;
    // Letters are stored in lower case, so a capital F followed by a digit can only be a function
    // key. The letter key "f" does not pass.
    bool function_key = key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]));
    return ctrl || alt || super || function_key;
}

// Splits the text at its plus signs, reads all tokens but the last as modifiers, and the last as
// the key. Case is ignored, and modifiers may come in any order or be repeated.
Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator a;
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // "Ctrl++" names the plus key: a "+" right after a separator (or at the end) is a key.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For "Ctrl++" the plus at 4 ends "Ctrl" and start becomes 5; the plus at 5 equals start,
        // so it is left in place and becomes the last token.
        if (text[i] != '+' || i == start) continue;
        tokens.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    // A text ending in a single separator adds no token here: "Ctrl+" leaves only "Ctrl", which is
    // then looked up as a key and refused.
    if (start < text.size()) tokens.push_back(text.substr(start));
    // Only an empty text leaves no tokens. Without this check, tokens.back() below would be
    // undefined.
    if (tokens.empty()) return tl::make_unexpected(unreadable_shortcut(text));
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        std::string m = lower(tokens[i]);
        // Every spelling of Cmd or Control means Ctrl on this desktop, so a shortcut written for
        // several platforms still works.
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
            m == "command")
            a.ctrl = true;
        else if (m == "shift")
            a.shift = true;
        else if (m == "alt" || m == "option")
            a.alt = true;
        else if (m == "super" || m == "meta")
            a.super = true;
        else
            return tl::make_unexpected(unreadable_shortcut(text));
    }
    auto key = keysym_of(tokens.back());
    if (!key) return tl::make_unexpected(unreadable_shortcut(text));
    a.key = std::move(*key);
    return a;
}

// Lives for one command and ties its call to the table. The serve_ methods take the lock
// themselves; the find and read helpers rely on their caller holding it.
struct MenuTable::Impl {
    MenuTable& t;
    Call& call;

    // Requires the lock.
    Result<MenuNode*> find(std::uint32_t rid) {
        // The pointer handed out is good only while the lock is held, since another command may
        // erase the node afterwards.
        auto it = t.nodes_.find(rid);
        if (it == t.nodes_.end()) return fail(gone_text(rid));
        return &it->second;
    }
    Result<MenuNode*> find_arg(std::string_view key = "rid") {
        return find(TRY(plugin_arg<std::uint32_t>(call, key)));
    }
    Result<MenuNode*> find_container() {
        MenuNode* n = TRY(find_arg());
        if (!holds_items(n->kind))
            return fail("Menu object {} is {} {} and holds no items.", n->rid,
                        n->kind == MenuKind::Item ? "an" : "a", kind_name(n->kind));
        return n;
    }

    // Reads one node of a tree description and its items into `out`, parents first.
    Result<void> read_tree(MenuKind kind, const json::Value& options, const std::string& path,
                           std::size_t depth, std::uint32_t parent, MenuTree& out) {
        // A path ends in a dot so that field names can be appended; the dot is cut off when the
        // object itself is at fault. "items[2]." is reported as "items[2]", and the empty root
        // path as "options".
        if (!options.is_object())
            return fail(
                invalid_args(call.name, "options",
                             fmt::format("{}: expected an object with the item's options",
                                         path.empty() ? "options" : path.substr(0, path.size() - 1))));
        if (depth > kMaxDepth) return fail("A menu may nest at most {} levels deep.", kMaxDepth);
        // `out` holds all nodes read so far, the root included, so the limit counts the whole tree
        // and not the items of one menu. The 4097th node is refused.
        if (out.size() >= kMaxTreeItems)
            return fail("A menu may hold at most {} items in one call.", kMaxTreeItems);
        MenuNode node;
        node.kind = kind;
        // The rid is only worked out here, not yet claimed: with next_rid_ at 10, the third node
        // read gets 12. This holds as long as the caller keeps the lock until it has stored the
        // tree and moved next_rid_ on.
        node.rid = t.next_rid_ + static_cast<std::uint32_t>(out.size());
        // The root is given parent 0, which throughout the table means "in no menu".
        node.parent = parent;
        auto id = TRY(field<std::string>(call, options, "id", path));
        // An item without an id still needs one for clicks to report, so it is made from the rid:
        // node 12 becomes "__item_12".
        node.id = id ? *id : fmt::format("__item_{}", node.rid);
        auto text = TRY(field<std::string>(call, options, "text", path));
        auto enabled = TRY(field<bool>(call, options, "enabled", path));
        auto checked = TRY(field<bool>(call, options, "checked", path));
        auto accelerator = TRY(field<std::string>(call, options, "accelerator", path));
        auto predefined = TRY(field<Predefined>(call, options, "predefined", path));
        node.enabled = enabled.value_or(true);
        node.checked = checked.value_or(false);
        // The "predefined" field is type-checked for every kind but used only for this one, where
        // it is required.
        if (kind == MenuKind::Predefined) {
            if (!predefined)
                return fail(
                    invalid_args(call.name, "options",
                                 fmt::format("{}predefined: a predefined item names which one it is", path)));
            node.predefined = *predefined;
            node.text = text ? *text : std::string(predefined_text(*predefined));
            // field() reads missing and null alike, so the raw object is asked. A missing
            // accelerator takes the usual shortcut, such as Ctrl+C for copy, while an explicit
            // null leaves the item without one.
            const bool absent = options.get("accelerator") == nullptr;
            if (absent && predefined_shortcut(*predefined))
                accelerator = std::string(*predefined_shortcut(*predefined));
        } else {
            node.text = text.value_or("");
        }
        if (accelerator) {
            // Also refuses an empty text, because any accelerator that is present, whatever it
            // says, is an error on a menu or submenu.
            if (holds_items(kind))
                return fail("A {} has no keyboard shortcut; give it to its items.", kind_name(kind));
            node.accelerator = TRY(parse_accelerator(*accelerator));
        }
        // From here on the node is reached by index. The recursion below appends to `out`, which
        // may move its elements and would leave a reference dangling.
        const std::size_t index = out.size();
        out.push_back(std::move(node));
        const json::Value* items = options.get("items");
        if (!items || items->is_null()) return {};
        // Reached for any "items" value but null, so even an empty list is refused on an item that
        // can't hold one.
        if (!holds_items(kind))
            return fail("A{} {} holds no items; use a submenu.", kind == MenuKind::Item ? "n" : "",
                        kind_name(kind));
        if (!items->is_array())
            return fail(invalid_args(call.name, "options",
                                     fmt::format("{}items: invalid type: expected a sequence", path)));
        std::size_t i = 0;
        for (const auto& item : items->as_array()) {
            // The path grows with each level, giving for example "items[0].items[2]." so that a
            // refusal names the exact spot in the page's description.
            std::string at = fmt::format("{}items[{}].", path, i++);
            if (!item.is_object())
                return fail(invalid_args(call.name, "options",
                                         fmt::format("{}: expected an object", at.substr(0, at.size() - 1))));
            // The root's kind is an argument of the call, but each child carries its own, so it
            // must be read before the recursion.
            auto child_kind = TRY(field<MenuKind>(call, item, "kind", at));
            if (!child_kind)
                return fail(invalid_args(call.name, "options", fmt::format("{}kind: missing", at)));
            // A Menu is only ever a root. The bar and popup commands count on this, as they accept
            // no other kind.
            if (*child_kind == MenuKind::Menu)
                return fail("A menu can't go inside another menu; use a submenu.");
            const std::uint32_t me = out[index].rid;
            // The child will be stored at the present end of `out`, so its rid is known before it
            // is read. If root 10 has a first child 11 holding 12 and 13, `out` then has four
            // nodes and the second child gets 14.
            const std::uint32_t child_rid = t.next_rid_ + static_cast<std::uint32_t>(out.size());
            TRY(read_tree(*child_kind, item, at, depth + 1, me, out));
            // Only direct children are listed here, in the page's order; deeper nodes were added
            // to their own parents by the recursion.
            out[index].children.push_back(child_rid);
        }
        return {};
    }

    void serve_new() {
        // Kind and options are fetched before the lock is taken, since neither needs the table.
        auto kind = plugin_arg<MenuKind>(call, "kind");
        if (!kind) return void(call.reply.reject(kind.error().message));
        auto options = plugin_argument(call, "options", true);
        if (!options) return void(call.reply.reject(options.error().message));
        // Missing or null options count as an object with no fields. It is static so that
        // read_tree can take it by reference, like an object from the call.
        static const json::Value empty = json::Value(json::Object{});
        MenuTree tree;
        MenuNode root;
        {
            std::lock_guard lock(t.mutex_);
            auto read =
                read_tree(*kind, *options && !(*options)->is_null() ? **options : empty, "", 0, 0, tree);
            // A refused tree changes nothing: no node has been stored and next_rid_ has not moved,
            // so the next tree starts from the same rid.
            if (!read) return void(call.reply.reject(read.error().message));
            // Claims the rids read_tree handed out. This must happen under the same lock as the
            // reading, or two trees could be given the same numbers.
            t.next_rid_ += static_cast<std::uint32_t>(tree.size());
            for (const auto& n : tree)
                t.nodes_.emplace(n.rid, n);
            // The reply needs the root's rid and id, and the tree itself is moved to the host
            // below.
            root = tree.front();
        }
        // Called with the lock released, so a host that calls straight back into the table does
        // not find it locked. The page learns the rid only once the host has made the items.
        t.host_->create(std::move(tree), reply_when_done(call, fmt::format("{{\"rid\":{},\"id\":{}}}",
                                                                           root.rid, to_json_text(root.id))));
    }

    // append, prepend, insert: the items go in at one position, in the order given.
    void serve_insert(std::string_view where) {
        std::vector<std::pair<std::uint32_t, std::size_t>> placed;
        std::uint32_t parent_rid = 0;
        {
            std::lock_guard lock(t.mutex_);
            auto run = [&]() -> Result<void> {
                MenuNode* parent = TRY(find_container());
                auto items = TRY(plugin_arg<std::vector<std::uint32_t>>(call, "items"));
                // Append starts at the end and prepend at 0. Insert replaces this value with the
                // page's position.
                std::size_t position = where == "prepend" ? 0 : parent->children.size();
                if (where == "insert") {
                    position = TRY(plugin_arg<std::uint32_t>(call, "position"));
                    // A position equal to the size is accepted and means the end: in a menu of 3
                    // items, 3 is valid and 4 is refused.
                    if (position > parent->children.size())
                        return fail("Position {} is past the end of menu {}, which holds {} items.", position,
                                    parent->rid, parent->children.size());
                }
                // Parents are set only after the checks, so a rid listed twice still looks free on
                // its second turn. This set is what catches it.
                std::set<std::uint32_t> seen;
                for (auto rid : items) {
                    MenuNode* child = TRY(find(rid));
                    if (child->kind == MenuKind::Menu)
                        return fail("A menu can't go inside another menu; use a submenu.");
                    if (child->parent != 0 || !seen.insert(rid).second)
                        return fail("Menu object {} is already in a menu; remove it from there first.", rid);
                    // Climbs from the target menu to its root. Meeting the child on the way, or as
                    // the target itself, would close a loop that the walks over the tree could
                    // never leave.
                    for (std::uint32_t up = parent->rid; up != 0; up = t.nodes_.at(up).parent)
                        if (up == rid) return fail("A submenu can't go inside itself.");
                }
                // Nothing is changed until every item has passed the checks, so a refusal leaves
                // the menu as it was.
                for (auto rid : items) {
                    parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(position),
                                            rid);
                    t.nodes_.at(rid).parent = parent->rid;
                    // The position advances with each item to keep the given order. Putting 7 and
                    // 8 at position 1 of [4, 5] gives [4, 7, 8, 5] and records (7, 1) and (8, 2).
                    placed.emplace_back(rid, position++);
                }
                parent_rid = parent->rid;
                return {};
            };
            if (auto ran = run(); !ran) return void(call.reply.reject(ran.error().message));
        }
        // With no items there is no attach call to carry the reply, so it is answered here.
        if (placed.empty()) return void(call.reply.resolve_json("null"));
        auto done = reply_when_done(call);
        // The host takes one item per call, but a call has one reply, so only the last attach
        // carries it and the earlier ones get an empty callback.
        for (std::size_t i = 0; i < placed.size(); ++i)
            t.host_->attach(parent_rid, placed[i].first, placed[i].second,
                            i + 1 == placed.size() ? done : MenuHost::Done([] {}));
    }

    // Takes one item out of a menu, either by position (`at` true) or by rid. The item stays in
    // the table and can be inserted again until it is closed.
    void serve_remove(bool at) {
        std::uint32_t parent_rid = 0, child_rid = 0;
        std::string answer = "null";
        {
            std::lock_guard lock(t.mutex_);
            auto run = [&]() -> Result<void> {
                MenuNode* parent = TRY(find_container());
                if (at) {
                    std::uint32_t position = TRY(plugin_arg<std::uint32_t>(call, "position"));
                    // A position past the end is not an error here. parent_rid stays 0, and the
                    // page is answered with null.
                    if (position >= parent->children.size()) return {};
                    child_rid = parent->children[position];
                } else {
                    child_rid = TRY(plugin_arg<std::uint32_t>(call, "item"));
                    MenuNode* child = TRY(find(child_rid));
                    // The item must be a direct child; one that sits deeper in a submenu is
                    // refused.
                    if (child->parent != parent->rid)
                        return fail("Menu object {} is not in menu {}.", child_rid, parent->rid);
                }
                std::erase(parent->children, child_rid);
                MenuNode& child = t.nodes_.at(child_rid);
                // Marks the node as free, which serve_insert requires before it puts a node into a
                // menu.
                child.parent = 0;
                // Removing by position tells the page which item it was; removing by rid answers
                // null, since the page named the item itself.
                if (at) answer = describe_node(child);
                // Set last, so that a parent_rid other than 0 means an item really was taken out
                // and the host has something to detach.
                parent_rid = parent->rid;
                return {};
            };
            if (auto ran = run(); !ran) return void(call.reply.reject(ran.error().message));
        }
        if (!parent_rid) return void(call.reply.resolve_json(answer));
        t.host_->detach(parent_rid, child_rid, reply_when_done(call, answer));
    }

    // A read of one node's state, answered at once.
    template <class F>
    void serve_read(F&& read) {
        // The lock is held for the whole read, so `read` may follow child rids through the table.
        // It must not call anything that takes the lock again.
        std::lock_guard lock(t.mutex_);
        answer_now(call, [&]() -> Result<std::string> { return read(*TRY(find_arg())); });
    }

    // A change of one node's state, shown by the host before the reply.
    template <class F>
    void serve_change(F&& change) {
        MenuNode copy;
        {
            std::lock_guard lock(t.mutex_);
            auto run = [&]() -> Result<void> {
                MenuNode* n = TRY(find_arg());
                TRY(change(*n));
                // The host gets a copy taken under the lock, so it can work on the node at its own
                // pace while later commands change the table.
                copy = *n;
                return {};
            };
            if (auto ran = run(); !ran) return void(call.reply.reject(ran.error().message));
        }
        t.host_->update(std::move(copy), reply_when_done(call));
    }

    // Refuses the root kind for properties it doesn't have, with `what` naming the property in the
    // message. A submenu passes, because it has a label and can be disabled.
    Result<void> not_a_menu(const MenuNode& n, std::string_view what) {
        if (n.kind == MenuKind::Menu) return fail("Menu object {} is a menu, which has no {}.", n.rid, what);
        return {};
    }

    Result<MenuNode*> find_menu() {
        MenuNode* n = TRY(find_arg());
        if (n->kind != MenuKind::Menu)
            return fail("Menu object {} is {} {}; only a menu can be shown this way.", n->rid,
                        n->kind == MenuKind::Item ? "an" : "a", kind_name(n->kind));
        return n;
    }

    // Serves both set_as_app_menu and set_as_window_menu, as there is one window and so one bar.
    void serve_bar() {
        std::uint32_t rid = 0;
        {
            std::lock_guard lock(t.mutex_);
            auto run = [&]() -> Result<void> {
                // Only this command names a window. Null stands for the main window, and another
                // label is refused.
                if (call.name == "plugin:menu|set_as_window_menu") {
                    auto window = TRY(plugin_arg<std::optional<std::string>>(call, "window"));
                    if (window && *window != acl::kMainLabel)
                        return fail("There is no window labelled {}.", *window);
                }
                MenuNode* n = TRY(find_menu());
                rid = n->rid;
                // From here on window_accelerators() walks this menu. A bar set earlier stays in
                // the table as an ordinary menu.
                t.bar_ = rid;
                return {};
            };
            if (auto ran = run(); !ran) return void(call.reply.reject(ran.error().message));
        }
        t.host_->set_bar(rid, reply_when_done(call));
    }

    void serve_popup() {
        std::uint32_t rid = 0;
        std::optional<MenuHost::Point> at;
        {
            std::lock_guard lock(t.mutex_);
            auto run = [&]() -> Result<void> {
                MenuNode* n = TRY(find_menu());
                // The bar's menu is already on show in the window, so it can't serve as a context
                // menu as well.
                if (n->rid == t.bar_)
                    return fail("Menu {} is the menu bar; a context menu needs a menu of its own.", n->rid);
                const json::Value* point = TRY(plugin_argument(call, "at", true));
                // With no point, `at` stays empty and the placing is left to the host.
                if (point && !point->is_null()) {
                    const json::Value* x = point->is_object() ? point->get("x") : nullptr;
                    const json::Value* y = point->is_object() ? point->get("y") : nullptr;
                    if (!x || !y || !x->is_number() || !y->is_number())
                        return fail(
                            invalid_args(call.name, "at", "expected an object with the numbers x and y"));
                    // The JSON value keeps whole and fractional numbers apart, so {"x": 10, "y":
                    // 2.5} arrives as two different types. Both are brought to double here.
                    auto number = [](const json::Value& v) {
                        return v.is_f64()   ? v.as_f64()
                               : v.is_u64() ? static_cast<double>(v.as_u64())
                                            : static_cast<double>(v.as_i64());
                    };
                    at = MenuHost::Point{number(*x), number(*y)};
                }
                rid = n->rid;
                return {};
            };
            if (auto ran = run(); !ran) return void(call.reply.reject(ran.error().message));
        }
        t.host_->popup(rid, at, reply_when_done(call));
    }

    // Frees a node with everything below it. The table is emptied of them under one lock, then the
    // host is told in three steps.
    void serve_close() {
        std::vector<std::uint32_t> freed;
        std::uint32_t parent = 0, rid = 0;
        bool was_bar = false;
        {
            std::lock_guard lock(t.mutex_);
            auto found = find_arg();
            if (!found) return void(call.reply.reject(found.error().message));
            rid = (*found)->rid;
            parent = (*found)->parent;
            // The parent must forget the rid before the node goes, because items and get look
            // children up with at(), which throws for a missing one.
            if (parent) std::erase(t.nodes_.at(parent).children, rid);
            std::vector<std::uint32_t> stack{rid};
            while (!stack.empty()) {
                std::uint32_t r = stack.back();
                stack.pop_back();
                auto it = t.nodes_.find(r);
                if (it == t.nodes_.end()) continue;
                // The children are copied out before the erase below destroys the list. Closing 3
                // with children 4 and 5 frees 3, 5, 4, so a parent comes before what it holds.
                stack.insert(stack.end(), it->second.children.begin(), it->second.children.end());
                freed.push_back(r);
                if (r == t.bar_) was_bar = true;
                t.nodes_.erase(it);
            }
            if (was_bar) t.bar_ = 0;
        }
        // The host first takes the item off its parent or the bar off the window, and only then
        // destroys it. The last step carries the reply, so the page hears back when all is done.
        if (parent) t.host_->detach(parent, rid, [] {});
        if (was_bar) t.host_->set_bar(0, [] {});
        t.host_->destroy(std::move(freed), reply_when_done(call));
    }

    void serve_set_theme() {
        // Null is a valid choice and gives up a forced theme, so it is passed on as an empty
        // optional. No node is involved, so the lock isn't taken.
        auto theme = plugin_arg<std::optional<Theme>>(call, "theme");
        if (!theme) return void(call.reply.reject(theme.error().message));
        t.host_->set_theme(*theme, reply_when_done(call));
    }

    void serve_theme() {
        // The host answers with a theme, which reply_when_done can't take, so the reply handle is
        // kept here by hand.
        auto handle = std::make_shared<ReplyHandle>(std::move(call.reply));
        t.host_->theme(
            [handle](Theme theme) { handle->resolve_json(theme == Theme::Dark ? "\"dark\"" : "\"light\""); });
    }
};

MenuTable::MenuTable(std::shared_ptr<MenuHost> host) : host_(std::move(host)) {}

// Called by the host when an item is chosen, with the new state if it was a check item. Returns
// false when the rid is no longer in the table, as after a page change.
bool MenuTable::activated(std::uint32_t rid, std::optional<bool> checked) {
    std::string id;
    std::function<void(std::string_view)> listener;
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(rid);
        if (it == nodes_.end()) return false;
        // Stored before the listener runs, so a handler that asks for the item's state sees the
        // new one. The state is ignored for other kinds.
        if (checked && it->second.kind == MenuKind::Check) it->second.checked = *checked;
        id = it->second.id;
        listener = on_click_;
    }
    // Runs on copies with the lock released, so the listener may use the table again, even to
    // close the item that was clicked.
    if (listener) listener(id);
    return true;
}

// Forgets the menus of the page that went away. next_rid_ is left as it is, so a late click or
// command with an old rid can't hit a node of the new page.
void MenuTable::page_replaced() {
    {
        std::lock_guard lock(mutex_);
        nodes_.clear();
        bar_ = 0;
        // Lets whoever noted the earlier number see that the page has changed since.
        ++generation_;
    }
}

std::uint64_t MenuTable::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::vector<std::uint32_t> MenuTable::resources() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& [rid, node] : nodes_)
        out.push_back(rid);
    return out;
}

std::uint32_t MenuTable::bar() const {
    std::lock_guard lock(mutex_);
    return bar_;
}

// Collects the shortcuts the window itself should take, from the menu bar only; menus used for
// popups add none. Disabled items are included, so the user of the list has to check for that.
std::vector<std::pair<std::uint32_t, Accelerator>> MenuTable::window_accelerators() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint32_t, Accelerator>> out;
    if (!bar_) return out;
    std::vector<std::uint32_t> stack{bar_};
    while (!stack.empty()) {
        auto it = nodes_.find(stack.back());
        stack.pop_back();
        if (it == nodes_.end()) continue;
        const MenuNode& n = it->second;
        // Shortcuts the page should see first, such as a plain "Return", are left out.
        if (n.accelerator && n.accelerator->window_wide()) out.emplace_back(n.rid, *n.accelerator);
        // Pushed in reverse so that the first child is popped first, which gives the order shown
        // on screen: children 2 and 3 go in as 3, 2 and come out as 2, 3.
        stack.insert(stack.end(), n.children.rbegin(), n.children.rend());
    }
    return out;
}

// Returns a copy, which stays usable after the lock is released but does not follow later changes.
std::optional<MenuNode> MenuTable::node(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(rid);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

// Builds the table on the given host and registers each command with the app. The returned pointer
// is shared with the registered handlers.
std::shared_ptr<MenuTable> install_menus(App& app, std::shared_ptr<MenuHost> host) {
    auto table = std::make_shared<MenuTable>(std::move(host));
    {
        // Set before any command can reach the table.
        std::lock_guard lock(table->mutex_);
        // Holds the app by reference, so the app must still exist whenever a click is reported.
        table->on_click_ = [&app](std::string_view id) { app.menu_event(id); };
    }
    using Serve = void (*)(MenuTable::Impl&);
    // The lambdas capture nothing and so convert to plain function pointers. Each handler copies
    // its pointer, and this local array is free to go when the function returns.
    const std::pair<std::string_view, Serve> commands[] = {
        {"plugin:menu|new", [](MenuTable::Impl& m) { m.serve_new(); }},
        {"plugin:menu|append", [](MenuTable::Impl& m) { m.serve_insert("append"); }},
        {"plugin:menu|prepend", [](MenuTable::Impl& m) { m.serve_insert("prepend"); }},
        {"plugin:menu|insert", [](MenuTable::Impl& m) { m.serve_insert("insert"); }},
        {"plugin:menu|remove", [](MenuTable::Impl& m) { m.serve_remove(false); }},
        {"plugin:menu|remove_at", [](MenuTable::Impl& m) { m.serve_remove(true); }},
        {"plugin:menu|items",
         [](MenuTable::Impl& m) {
             m.serve_read([&](const MenuNode& n) -> Result<std::string> {
                 if (!holds_items(n.kind))
                     return fail("Menu object {} is {} {} and holds no items.", n.rid,
                                 n.kind == MenuKind::Item ? "an" : "a", kind_name(n.kind));
                 std::string out = "[";
                 // The text starts as "[", so a size above 1 means an item is already there and a
                 // comma is due.
                 for (auto rid : n.children)
                     out += (out.size() > 1 ? "," : "") + describe_node(m.t.nodes_.at(rid));
                 return out + "]";
             });
         }},
        {"plugin:menu|get",
         [](MenuTable::Impl& m) {
             m.serve_read([&](const MenuNode& n) -> Result<std::string> {
                 std::string id = TRY(plugin_arg<std::string>(m.call, "id"));
                 // Begins with the direct children; the menu itself is never a match for its own
                 // id.
                 std::vector<std::uint32_t> queue(n.children.begin(), n.children.end());
                 // Breadth first, so an item of the menu itself wins over one of its submenus.
                 for (std::size_t i = 0; i < queue.size(); ++i) {
                     const MenuNode& c = m.t.nodes_.at(queue[i]);
                     if (c.id == id) return describe_node(c);
                     // Appended at the end, so all items of one level are compared before any of
                     // the next. The loop uses an index because this insertion may move the
                     // queue's storage.
                     queue.insert(queue.end(), c.children.begin(), c.children.end());
                 }
                 // An id that isn't found is an answer, not an error.
                 return std::string("null");
             });
         }},
        {"plugin:menu|text",
         [](MenuTable::Impl& m) {
             m.serve_read([&](const MenuNode& n) -> Result<std::string> {
                 TRY(m.not_a_menu(n, "text"));
                 return to_json_text(n.text);
             });
         }},
        {"plugin:menu|set_text",
         [](MenuTable::Impl& m) {
             m.serve_change([&](MenuNode& n) -> Result<void> {
                 TRY(m.not_a_menu(n, "text"));
                 // The argument is read before the assignment, so a bad one is refused with the
                 // old text still in place.
                 n.text = TRY(plugin_arg<std::string>(m.call, "text"));
                 return {};
             });
         }},
        {"plugin:menu|is_enabled",
         [](MenuTable::Impl& m) {
             m.serve_read([&](const MenuNode& n) -> Result<std::string> {
                 TRY(m.not_a_menu(n, "enabled state"));
                 return std::string(n.enabled ? "true" : "false");
             });
         }},
        {"plugin:menu|set_enabled",
         [](MenuTable::Impl& m) {
             m.serve_change([&](MenuNode& n) -> Result<void> {
                 TRY(m.not_a_menu(n, "enabled state"));
                 n.enabled = TRY(plugin_arg<bool>(m.call, "enabled"));
                 return {};
             });
         }},
        {"plugin:menu|is_checked",
         [](MenuTable::Impl& m) {
             m.serve_read([&](const MenuNode& n) -> Result<std::string> {
                 // Only check items have a state to report; asking any other kind is an error and
                 // not "false".
                 if (n.kind != MenuKind::Check) return fail("Menu object {} is not a check item.", n.rid);
                 return std::string(n.checked ? "true" : "false");
             });
         }},
        {"plugin:menu|set_checked",
         [](MenuTable::Impl& m) {
             m.serve_change([&](MenuNode& n) -> Result<void> {
                 if (n.kind != MenuKind::Check) return fail("Menu object {} is not a check item.", n.rid);
                 n.checked = TRY(plugin_arg<bool>(m.call, "checked"));
                 return {};
             });
         }},
        {"plugin:menu|set_accelerator",
         [](MenuTable::Impl& m) {
             m.serve_change([&](MenuNode& n) -> Result<void> {
                 if (holds_items(n.kind))
                     return fail("A {} has no keyboard shortcut; give it to its items.", kind_name(n.kind));
                 auto text = TRY(plugin_arg<std::optional<std::string>>(m.call, "accelerator"));
                 n.accelerator.reset();
                 if (text) n.accelerator = TRY(parse_accelerator(*text));
                 return {};
             });
         }},
        {"plugin:menu|set_as_app_menu", [](MenuTable::Impl& m) { m.serve_bar(); }},
        {"plugin:menu|set_as_window_menu", [](MenuTable::Impl& m) { m.serve_bar(); }},
        {"plugin:menu|popup", [](MenuTable::Impl& m) { m.serve_popup(); }},
        // The macOS application menu's places; nothing to do elsewhere.
        {"plugin:menu|set_as_help_menu_for_nsapp",
         [](MenuTable::Impl& m) { m.call.reply.resolve_json("null"); }},
        {"plugin:menu|set_as_windows_menu_for_nsapp",
         [](MenuTable::Impl& m) { m.call.reply.resolve_json("null"); }},
        {"plugin:resources|close", [](MenuTable::Impl& m) { m.serve_close(); }},
        {"plugin:window|set_theme", [](MenuTable::Impl& m) { m.serve_set_theme(); }},
        {"plugin:window|theme", [](MenuTable::Impl& m) { m.serve_theme(); }},
    };
    // The app's commands keep the table for as long as the app runs.
    for (const auto& command : commands)
        app.plugins().add(std::string(command.first), [table, serve = command.second](App&, Call& call) {
            // Made anew for each call on the handler's own stack. What has to last until the host
            // is done is moved out of the call by the serve_ methods.
            MenuTable::Impl impl{*table, call};
            serve(impl);
        });
    return table;
}

// ---- the recording host ------------------------------------------------------------------------

void RecordingMenuHost::record(std::string line) {
    // Takes the lock itself, so no caller may hold it.
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
}

std::vector<std::string> RecordingMenuHost::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void RecordingMenuHost::attach_table(std::weak_ptr<MenuTable> table) {
    std::lock_guard lock(mutex_);
    // Held weakly because the table owns this host through a shared pointer; a strong pointer back
    // would keep both alive for ever.
    table_ = std::move(table);
}

// Logs the rids in tree order, for example "create 1,2,3". Like the other requests here, it calls
// `done` before returning, so the page's reply is settled at once.
void RecordingMenuHost::create(MenuTree tree, Done done) {
    std::string rids;
    for (const auto& n : tree)
        rids += fmt::format("{}{}", rids.empty() ? "" : ",", n.rid);
    record("create " + rids);
    done();
}

void RecordingMenuHost::attach(std::uint32_t parent, std::uint32_t child, std::size_t position, Done done) {
    record(fmt::format("attach {} {} at {}", parent, child, position));
    done();
}

void RecordingMenuHost::detach(std::uint32_t parent, std::uint32_t child, Done done) {
    record(fmt::format("detach {} {}", parent, child));
    done();
}

void RecordingMenuHost::update(MenuNode node, Done done) {
    record(fmt::format("update {}", node.rid));
    done();
}

void RecordingMenuHost::set_bar(std::uint32_t menu, Done done) {
    record(fmt::format("bar {}", menu));
    done();
}

void RecordingMenuHost::popup(std::uint32_t menu, std::optional<Point> at, Done done) {
    // The point is logged only when the page gave one, so the two ways of opening a menu can be
    // told apart.
    record(at ? fmt::format("popup {} at {},{}", menu, at->x, at->y) : fmt::format("popup {}", menu));
    done();
}

void RecordingMenuHost::destroy(std::vector<std::uint32_t> rids, Done done) {
    std::string list;
    for (auto r : rids)
        list += fmt::format("{}{}", list.empty() ? "" : ",", r);
    record("destroy " + list);
    done();
}

void RecordingMenuHost::set_theme(std::optional<Theme> theme, Done done) {
    {
        // Locked in a scope of its own, because record() below takes the same mutex.
        std::lock_guard lock(mutex_);
        chosen_ = theme;
    }
    record(fmt::format("theme {}", !theme ? "system" : *theme == Theme::Dark ? "dark" : "light"));
    done();
}

void RecordingMenuHost::theme(std::function<void(Theme)> answer) {
    Theme applied;
    {
        std::lock_guard lock(mutex_);
        // A theme the page has set wins; without one, the desktop's applies.
        applied = chosen_.value_or(desktop_);
    }
    answer(applied);
}

void RecordingMenuHost::set_desktop_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    desktop_ = theme;
}

// Acts as a user choosing the item with this id, and returns whether one was found and reported.
bool RecordingMenuHost::click(std::string_view id) {
    std::shared_ptr<MenuTable> table;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is fetched under the lock. The click below can lead to new requests to
        // this host, which need the mutex.
        table = table_.lock();
    }
    if (!table) return false;
    for (auto rid : table->resources()) {
        auto node = table->node(rid);
        // The node may have gone since the list of rids was taken, so it is looked up again. Menus
        // and submenus are skipped, as choosing one only opens it.
        if (!node || node->id != id || holds_items(node->kind)) continue;
        if (node->kind == MenuKind::Predefined) {
            std::string name = json::to_text(node->predefined);  // a JSON string: "copy"
            // Cutting the quotes off "\"copy\"" leaves the log line "action copy".
            record("action " + name.substr(1, name.size() - 2));
        }
        std::optional<bool> checked;
        // A click flips a check item, so the state sent is the opposite of the present one; other
        // kinds send none.
        if (node->kind == MenuKind::Check) checked = !node->checked;
        return table->activated(rid, checked);
    }
    return false;
}

// Acts as a key press in the window: it finds the shortcut among those of the bar and clicks its
// item.
bool RecordingMenuHost::press(const Accelerator& key) {
    std::shared_ptr<MenuTable> table;
    {
        std::lock_guard lock(mutex_);
        table = table_.lock();
    }
    if (!table) return false;
    for (const auto& [rid, accelerator] : table->window_accelerators()) {
        if (!(accelerator == key)) continue;
        auto node = table->node(rid);
        // The first item with the key decides. If it is disabled, the press does nothing, and no
        // later item with the same key is tried.
        if (!node || !node->enabled) return false;
        return click(node->id);
    }
    return false;
}

}  // namespace velmoran::framework
