# The still-image test driver in a Wine prefix, for the scripts that run it
# (.ci/wine.sh, tests/e2e/wine_forward.sh): sourced, with WINEPREFIX set
# and the Wine server running.
#   usbscan_driver_start SYS-FILE PORT   registers the driver as the kernel
#       driver service "pelkusbscan" with the device host's port and starts
#       it; fails when it does not run
#   usbscan_driver_stop                  stops it (nothing when it is not)
#   wine_prefix_remove                   ends the prefix's Wine server and
#                                        removes the prefix
usbscan_wine64=/usr/lib/wine/wine64

usbscan_driver_start() {
  cp "$1" "$WINEPREFIX/drive_c/windows/system32/drivers/pelkusb_usbscan.sys"
  "$usbscan_wine64" sc create pelkusbscan type= kernel start= demand \
    binPath= 'C:\windows\system32\drivers\pelkusb_usbscan.sys' >/dev/null 2>&1 </dev/null || true
  "$usbscan_wine64" reg add 'HKLM\System\CurrentControlSet\Services\pelkusbscan' /v Port /t REG_DWORD \
    /d "$2" /f >/dev/null 2>&1 </dev/null
  "$usbscan_wine64" sc start pelkusbscan </dev/null 2>&1 | tr -d '\r' | grep -q RUNNING
}

usbscan_driver_stop() {
  "$usbscan_wine64" sc stop pelkusbscan >/dev/null 2>&1 </dev/null || true
}

wine_prefix_remove() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
