// What the shared library exports. The platform is compiled with hidden visibility: only the
// classes and functions marked KELVO_EXPORT, those of the installed headers, are seen from
// outside libkelvo.so, so nothing else is part of its ABI.
#pragma once

#define KELVO_EXPORT __attribute__((visibility("default")))
// What an exported class keeps to itself: its implementation and its hooks for the library.
#define KELVO_HIDDEN __attribute__((visibility("hidden")))
