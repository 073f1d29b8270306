#!/bin/sh
# Stands in for the web browser: writes down each address it is given.
printf '%s\n' "$@" >>"$PELORIN_BROWSER_LOG"
