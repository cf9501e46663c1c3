# Sourced by the scripts: their help and their refusal of what they do not know, how many jobs a build runs, and
# the one way a build folder is configured and built.
#
# Every script configures a folder with its preset alone (CMakePresets.json holds every flag, those of CI), so
# that one script run after another, or after `cmake --preset` by hand, finds the build as the first left it
# instead of recompiling every library. Two builds in one folder at once would corrupt ninja's logs: a build
# holds a lock on its folder, and a second one waits for it.

# portavo_help: the script's opening comment (from its second line to the line before `set -euo pipefail`), on
# standard output.
portavo_help() {
    sed -n '2,/^set -euo pipefail/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
}

# portavo_refuse ARGUMENT USAGE: says that the argument is not one of the script's, with its usage line, and ends
# the script with status 2.
portavo_refuse() {
    echo "${0##*/}: unknown argument '$1'" >&2
    echo "$2   (--help tells more)" >&2
    exit 2
}

# portavo_pin LIST: pins the script, and with it everything it starts from then on (its build, its runs), to
# the CPUs of LIST (taskset syntax, such as 2,3 or 4-7), so that a loaded machine moves a measurement around
# less. `nproc`, and so the default number of build jobs, then counts those CPUs only. Stops the script
# (status 2) when LIST is no CPU list that can be pinned to here.
portavo_pin() {
    if ! taskset -c -p "$1" $$ >/dev/null 2>&1; then
        echo "${0##*/}: --cpus takes a CPU list such as 2,3 or 4-7 that can be pinned to here (not '$1')" >&2
        exit 2
    fi
}

# The number of build jobs: PORTAVO_JOBS when set, else the number of cores. Stops the script (status 2) when
# PORTAVO_JOBS is not a whole number above 0.
portavo_jobs() {
    local jobs=${PORTAVO_JOBS:-$(nproc)}
    if ! [[ "$jobs" =~ ^[0-9]+$ ]] || ((jobs < 1)); then
        echo "${0##*/}: PORTAVO_JOBS must be a whole number above 0 (it is '$jobs')" >&2
        exit 2
    fi
    echo "$jobs"
}

# portavo_build PRESET FOLDER [TARGET...]: configures FOLDER with PRESET and builds the targets (everything
# without any), holding the folder's lock; while another build holds it, says so and waits.
portavo_build() {
    local preset=$1 folder=$2 jobs
    shift 2
    jobs=$(portavo_jobs) || exit 2
    mkdir -p "$folder"
    local configure=(cmake --preset "$preset" -B "$folder")
    local build=(cmake --build "$folder" -j "$jobs")
    if [[ $# -gt 0 ]]; then build+=(--target "$@"); fi
    (
        if ! flock -n 9; then
            echo "${0##*/}: waiting for the build in $folder (another build runs there)" >&2
            flock 9 || exit
        fi
        "${configure[@]}" >/dev/null || exit
        "${build[@]}"
    ) 9>"$folder/.build-lock"
}
