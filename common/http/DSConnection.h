// A connection to the data server: one request at a time on one server, the whole reply in a
// block the caller owns. Implemented over HTTP (CQV_HTTP) and over a plain socket (CSocketToDS).
#pragma once

#include <string_view>

#include "platform/WinTypes.h"

namespace plexon::http {

// The reply block: the caller owns `buffer` (malloc'd, freed by the caller with free) and its
// `capacity`. An implementation may free it and put a larger block in its place; every block it
// allocates holds capacity + 1 bytes so the caller can always terminate the reply. After a
// failed read the block may be freed and set to nullptr, so never keep a copy of the pointer
// across a call.
class CDSConnection {
public:
    virtual ~CDSConnection() = default;

    // Opens the connection for the URL's host and port and keeps its path (with the query) as
    // the object path.
    virtual bool Init(std::string_view url) = 0;

    // One request for `object` (a path on the connected server): POST when `post`, else GET.
    // `body` may be null; its bytes are sent as they are.
    virtual bool PostGetURL(std::string_view object, BYTE*& buffer, DWORD& capacity, DWORD& length,
                            bool post, const BYTE* body, DWORD bodyLength) = 0;

    // Posts binary data to the data server as one "ac=pd" request (target 0: every other
    // participant), retried when refused.
    virtual bool PostData(int target, int qid, BYTE*& buffer, DWORD& capacity, DWORD& length,
                          const BYTE* data, DWORD dataLength) = 0;

    // Callable from any thread: ends a request waiting on the owner's thread at once and makes
    // every later one fail, until the next Init. Lets a transport leave while its read thread
    // sits in a long poll.
    virtual void Abort() = 0;
};

}  // namespace plexon::http
