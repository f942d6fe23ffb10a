#include "app/tool.h"
#include "qm_version.h"

// The what(1) marker, from the project's one version number: `what` and
// `strings` find the tool's name and version in the binary.
// A C array, so that the bytes stand in the binary as one string.
[[gnu::used]] static const char WhatString[] =  // NOLINT(modernize-avoid-c-arrays)
    "@(#)quellmark-daemon-setup " QM_VERSION;

int main(int argc, char** argv) { return quellmark::RunTool(argc, argv); }
