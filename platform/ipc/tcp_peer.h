// Which process of this computer holds the other end of a TCP connection.
// For a connection from this computer (loopback, or one of its own
// addresses) the kernel knows the peer's socket; a process holds it when it
// is among that process's descriptors. A server can so tell the connections
// of a local program it knows by its process id from any other.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ktr::ipc {

// The local socket (its inode) at the other end of the connected TCP
// socket `fd`; none when the peer is not on this computer or the kernel
// cannot tell.
std::optional<std::uint64_t> LocalPeerSocket(int fd);

// The account (user id) that owns the socket listening on this computer
// where the connected TCP socket `fd` went: the account of the server that
// answers it (known at once, before the server has taken the connection);
// none when the server is not on this computer or the kernel cannot tell.
std::optional<std::uint32_t> LocalListenerUid(int fd);

// The account (user id) this process runs under.
std::uint32_t OwnAccount();

// True when process `pid` holds the socket of that inode (false also when
// its descriptors cannot be read).
bool ProcessHoldsSocket(pid_t pid, std::uint64_t inode);

}  // namespace ktr::ipc
