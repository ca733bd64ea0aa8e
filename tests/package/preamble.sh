# SPDX-License-Identifier: MIT
# Sourced first by every package test. The tools' output is read: in the C
# locale, untranslated. Under a cross toolchain the consumers here would be
# built and run the host way, so the test skips (77), saying why.
export LC_ALL=C
unset LANGUAGE
if [ -n "${DRANNEL_CROSSCOMPILING:-}" ]; then
  echo "skipped: a cross build (its consumers would need the target's root and emulator)"
  exit 77
fi
