#!/bin/bash
# Fails when a Linux-only call sits outside a *_linux.* file or an Apple-only one outside a
# *_mac.* file, in the product's sources (tests and benchmarks mark theirs in CMake instead).
# Usage: check-portability.sh [source root]
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

linux_only='pidfd|prctl|/proc/|epoll|signalfd|inotify|libsecret|close_range|closefrom|eventfd|pipe2|memfd_create|SOCK_CLOEXEC'
apple_only='#import|<CoreFoundation/|<Security/|<AppKit/|<Foundation/|<ServiceManagement/|<SystemConfiguration/|<IOKit/|<Network/|<dispatch/|F_FULLFSYNC|<mach-o/|<sys/event\.h>|kqueue|kevent|F_GETPATH|_NSGetExecutablePath|POSIX_SPAWN_CLOEXEC_DEFAULT|PT_DENY_ATTACH|NSApp\b'

sources=$(find core worker server storage agent app ui cli devkit entry \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.mm' \) | sort)

# One grep per rule over every file it applies to; a hit is printed as file:line:text.
found=$({
    grep -v '_linux\.[^/]*$' <<<"$sources" | xargs grep -nHE "$linux_only"
    grep -v '_mac\.[^/]*$' <<<"$sources" | xargs grep -nHE "$apple_only"
})
if [[ -n "$found" ]]; then
    echo "$found"
    echo "platform calls above belong in *_linux / *_mac files" >&2
    exit 1
fi
