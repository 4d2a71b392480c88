// plexon-fake-messenger's chat windows (GTK 3, main thread only): one window per chat with the
// chat's name in a top strip, a read-only message log and an entry with a "Send" button. What is
// sent is printed as "sent NAME: TEXT"; "chat NAME open" is printed once a window is mapped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace plexon::companion {

class CFakeChatWindows {
public:
    static constexpr std::size_t kMaxNameBytes = 128;
    static constexpr std::size_t kMaxChats = 64;
    static constexpr const char* kDefaultClass = "PlexonFakeMessengerChat";
    static constexpr const char* kResName = "chat";

    // One word of at most kMaxNameBytes bytes, without commas.
    static bool ValidName(const std::string& name);
    // Printable ASCII without spaces, at most kMaxNameBytes bytes.
    static bool ValidClass(const std::string& chatClass);

    // Initializes GTK on the X display; null with the reason in error without one. Lines go
    // to out.
    static std::unique_ptr<CFakeChatWindows> Create(std::string chatClass, std::FILE* out,
                                                    std::string& error);
    ~CFakeChatWindows();  // destroys the windows still open
    CFakeChatWindows(const CFakeChatWindows&) = delete;
    CFakeChatWindows& operator=(const CFakeChatWindows&) = delete;

    // Shows the window of the chat (a new one, or the open one brought to the front). False
    // with the reason in error for a bad name or too many windows.
    bool Open(const std::string& name, std::string& error);

private:
    struct Chat;
    CFakeChatWindows(std::string chatClass, std::FILE* out);
    void Send(Chat& chat);
    void Forget(Chat& chat);
    void PrintLine(const std::string& line);

    static void OnSend(GtkWidget*, gpointer chat);
    static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer chat);
    static void OnActiveChanged(GObject*, GParamSpec*, gpointer chat);
    static void OnDestroyed(GtkWidget*, gpointer chat);

    std::string m_class;
    std::FILE* m_out;
    std::vector<std::unique_ptr<Chat>> m_chats;
};

}  // namespace plexon::companion
