#include "os/window_search.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace os {

namespace {
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply)
{
    return Reply<T>(reply, &std::free);
}

xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name)
{
    const auto reply = Own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> Children(xcb_connection_t* connection, const std::vector<xcb_window_t>& parents)
{
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(parents.size());
    for (xcb_window_t parent : parents)
        cookies.push_back(xcb_query_tree(connection, parent));
    std::vector<xcb_window_t> children;
    for (const auto& cookie : cookies) {
        const auto reply = Own(xcb_query_tree_reply(connection, cookie, nullptr));
        if (!reply)
            continue; // the window went away meanwhile
        const xcb_window_t* list = xcb_query_tree_children(reply.get());
        children.insert(children.end(), list, list + xcb_query_tree_children_length(reply.get()));
    }
    return children;
}

struct Atoms {
    xcb_atom_t netWmName = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
};

QString DecodeTitle(const xcb_get_property_reply_t* reply, const Atoms& atoms)
{
    const int length = xcb_get_property_value_length(reply);
    const char* value = static_cast<const char*>(xcb_get_property_value(reply));
    if (reply->format != 8 || length <= 0)
        return {};
    if (reply->type == atoms.utf8String)
        return QString::fromUtf8(value, length);
    // STRING is Latin-1; compound text of other scripts cannot equal a title we look for.
    return QString::fromLatin1(value, length);
}

bool AnyTitleEquals(xcb_connection_t* connection, const std::vector<xcb_window_t>& windows,
                    const Atoms& atoms, const QString& title)
{
    // 4 KiB of title; a window whose title is longer is not one we look for.
    const uint32_t words = 1024;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size() * 2);
    for (xcb_window_t window : windows) {
        if (atoms.netWmName != XCB_ATOM_NONE)
            cookies.push_back(xcb_get_property(connection, 0, window, atoms.netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, words));
        cookies.push_back(xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, words));
    }
    bool found = false;
    for (const auto& cookie : cookies) {
        // Every reply is collected, also after a match, so none is left queued.
        const auto reply = Own(xcb_get_property_reply(connection, cookie, nullptr));
        if (found || !reply || reply->bytes_after != 0)
            continue;
        if (QString::compare(DecodeTitle(reply.get(), atoms), title, Qt::CaseInsensitive) == 0)
            found = true;
    }
    return found;
}
} // namespace

bool FindTopLevelWindowByTitle(const QString& title)
{
    if (title.isEmpty())
        return false;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> guard(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection))
        return false;

    Atoms atoms;
    atoms.netWmName = InternAtom(connection, "_NET_WM_NAME");
    atoms.utf8String = InternAtom(connection, "UTF8_STRING");

    std::vector<xcb_window_t> roots;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it))
        roots.push_back(it.data->root);

    // The children of the root are the top-level windows; a reparenting window manager puts
    // each of them into a frame, so the frames' children are looked at too.
    const std::vector<xcb_window_t> topLevel = Children(connection, roots);
    if (AnyTitleEquals(connection, topLevel, atoms, title))
        return true;
    return AnyTitleEquals(connection, Children(connection, topLevel), atoms, title);
}

} // namespace os
