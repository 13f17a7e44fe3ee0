# Sourced by the scripts: `stage NAME COMMAND...` runs the command and, when
# ORVINTA_STAGE_LOG names a file, appends "NAME SECONDS STATUS" to it.
stage() {
  local name="$1"; shift
  local start status=0
  start=$(date +%s.%N)
  "$@" || status=$?
  if [ -n "${ORVINTA_STAGE_LOG:-}" ]; then
    awk -v n="$name" -v a="$start" -v b="$(date +%s.%N)" -v s="$status" \
      'BEGIN { printf "%s %.1f %d\n", n, b - a, s }' >>"$ORVINTA_STAGE_LOG"
  fi
  return $status
}
