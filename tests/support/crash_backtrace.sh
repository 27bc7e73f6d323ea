# Sourced by the tests that run a host again when it dies by a signal: a
# run is only repeated once its backtrace shows that the crash is not in
# our code.
#   run_keeping_backtrace FILE SECONDS COMMAND [ARGUMENTS]
#                      runs COMMAND for at most SECONDS (status 124 after
#                      them, as timeout's) under gdb in batch mode (a script, such
#                      as ardour7-lua, through its interpreter, whose exec
#                      of the real program gdb follows);
#                      its status is the command's, 128 + N when signal N
#                      ended it. Then FILE holds the stack of the thread that
#                      received the signal, a frame a line with the object
#                      its code is in; otherwise FILE is removed.
#   frames_in_bundle FILE FOLDER
#                      prints the frames of FILE whose object is one of the
#                      programs or libraries under FOLDER (an LV2 folder, or
#                      a bundle: its .so files and the editor); succeeds
#                      when there is any.
#   crash_is_not_ours FILE FOLDER STATUS
#                      when signal STATUS - 128 ended a run, succeeds if its
#                      backtrace shows none of FOLDER's objects, printing the
#                      crashing frame; fails printing the backtrace when it
#                      has one of ours, or when there is no backtrace.

backtrace_script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/backtrace_on_signal.py"

run_keeping_backtrace() {
  local file=$1 seconds=$2
  shift 2
  local program=$1
  shift
  rm -f "$file"
  # gdb runs ELF files only: a script runs through the interpreter its
  # first line names (gdb follows that program's exec of the real one).
  local path line
  path=$(command -v "$program") || { echo "no program $program"; return 127; }
  IFS= read -r line < "$path" || true
  if [ "${line:0:2}" = "#!" ]; then
    local interpreter
    read -r -a interpreter <<< "${line:2}"
    set -- "${interpreter[@]:1}" "$path" "$@"
    program=${interpreter[0]}
  else
    program=$path
  fi
  CATHEDRIX_BACKTRACE_FILE="$file" timeout "$seconds" gdb -q -nx -batch -iex "set auto-load off" -x "$backtrace_script" --args "$program" "$@"
}

frames_in_bundle() {
  local file=$1 folder=$2 objects object
  objects=$(find "$folder" -type f \( -name '*.so' -o -perm -u+x \) -exec realpath {} + 2>/dev/null | sort -u)
  [ -n "$objects" ] || return 1
  local found=1
  while IFS= read -r line; do
    object=${line##* from }
    [ "$object" = "$line" ] && continue
    object=$(realpath -m "$object" 2>/dev/null || echo "$object")
    if grep -qxF -- "$object" <<< "$objects"; then
      echo "$line"
      found=0
    fi
  done < <(grep '^#[0-9]' "$file")
  return $found
}

crash_is_not_ours() {
  local file=$1 folder=$2 status=$3
  if [ ! -s "$file" ]; then
    echo "signal $((status - 128)) ended the run, and gdb took no backtrace of it"
    return 1
  fi
  local ours
  if ours=$(frames_in_bundle "$file" "$folder"); then
    echo "signal $((status - 128)) ended the run in our code:"
    echo "$ours"
    echo "--- the backtrace:"
    cat "$file"
    return 1
  fi
  echo "signal $((status - 128)), not in our code: $(sed -n 1p "$file"), at $(sed -n 2p "$file")"
  return 0
}
