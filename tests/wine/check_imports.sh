#!/usr/bin/env bash
# Fails unless the Windows program imports only DLLs that are part of
# Windows itself (nothing that would have to lie beside pelorin.exe: no
# C++ runtime, no Qt, no zlib).
#
# Usage: check_imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1 program=$2

# Windows' own DLLs that Qt and the runtime may use, in lower case, and
# the API sets of Windows 8 and later (api-ms-win-*).
system_dlls=(
  advapi32.dll authz.dll comdlg32.dll d3d11.dll d3d9.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll
  gdiplus.dll imm32.dll kernel32.dll msvcrt.dll netapi32.dll ole32.dll oleaut32.dll setupapi.dll shcore.dll
  shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll winmm.dll ws2_32.dll wtsapi32.dll
)

mapfile -t imports < <("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
if [[ ${#imports[@]} -eq 0 ]]; then
  echo "no imports found in $program" >&2
  exit 1
fi
status=0
for dll in "${imports[@]}"; do
  if [[ $dll == api-ms-win-* ]] || printf '%s\n' "${system_dlls[@]}" | grep -qxF "$dll"; then
    echo "ok: $dll"
  else
    echo "not part of Windows: $dll" >&2
    status=1
  fi
done
exit $status
