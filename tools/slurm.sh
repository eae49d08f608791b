#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for testing power_grid() on a
# real scheduler (tests/slurm/run.R, `make slurm-test`).
#
#   bash tools/slurm.sh start    # installs slurm-wlm and munge if missing,
#                                # starts munged, slurmctld and slurmd, and
#                                # waits until the node is idle
#   bash tools/slurm.sh status   # daemons, node state, queue
#   bash tools/slurm.sh stop     # stops the daemons (nothing is left running)
#   bash tools/slurm.sh env      # prints the line that points Slurm's
#                                # commands (squeue, sbatch, ...) at it
#
# Everything lives in one directory, $VARNEL_SLURM_DIR (default
# /tmp/varnel-slurm): the configuration, munge's socket, state, logs and
# pid files. Nothing in /etc is changed, so a site's own Slurm
# configuration is never touched; commands find this cluster through
# SLURM_CONF=$VARNEL_SLURM_DIR/slurm.conf (exported by `env`). The
# controller and the node daemon both run on localhost (127.0.0.1) with
# plugins that need no cgroups: process tracking by /proc
# (proctrack/linuxproc), no task binding (task/none), consumable cores and
# memory (select/cons_tres), and a job completion log read by
# `sacct --completion` (there is no accounting database). The node has 2
# CPUs and, by default, 4096 MB of memory ($VARNEL_SLURM_CPUS,
# $VARNEL_SLURM_MEMORY). The ports are $VARNEL_SLURM_PORT (controller,
# default 6817) and the next one (node daemon).
#
# start and stop are idempotent: start does nothing when the cluster is
# already up and idle, and stop does nothing when it is down. The daemons
# run as root (they must, to start jobs); run it as root, as CI does, or
# through sudo.
set -euo pipefail

DIR="${VARNEL_SLURM_DIR:-/tmp/varnel-slurm}"
CPUS="${VARNEL_SLURM_CPUS:-2}"
MEMORY="${VARNEL_SLURM_MEMORY:-4096}"
PORT="${VARNEL_SLURM_PORT:-6817}"
NODE=localhost
CONF="$DIR/slurm.conf"
MUNGE_SOCKET="$DIR/munge/munge.socket"
export SLURM_CONF="$CONF"

say() { echo "slurm.sh: $*"; }
die() { echo "slurm.sh: $*" >&2; exit 1; }

# The pid in a pid file, if that process is alive.
alive() {
  local file="$1" pid
  [ -s "$file" ] || return 1
  pid="$(cat "$file")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

install_packages() {
  local missing=() p
  for p in slurm-wlm munge; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

write_config() {
  mkdir -p "$DIR/state" "$DIR/spool" "$DIR/log" "$DIR/munge" "$DIR/run"
  chmod 700 "$DIR/munge"
  local controller
  controller="$(hostname -s)"
  cat >"$CONF" <<EOF
# One-node Slurm cluster for varnel's scheduler tests (tools/slurm.sh).
ClusterName=varnel
SlurmctldHost=$controller(127.0.0.1)
SlurmctldPort=$PORT
SlurmdPort=$((PORT + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$MUNGE_SOCKET
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool/%n
SlurmctldPidFile=$DIR/run/slurmctld.pid
SlurmdPidFile=$DIR/run/slurmd.pid
SlurmctldLogFile=$DIR/log/slurmctld.log
SlurmdLogFile=$DIR/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=512
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$DIR/log/jobcomp.log
MinJobAge=300
KillWait=5
NodeName=$NODE NodeAddr=127.0.0.1 CPUs=$CPUS RealMemory=$MEMORY State=UNKNOWN
PartitionName=debug Nodes=$NODE Default=YES MaxTime=INFINITE State=UP
EOF
}

node_state() { sinfo -h -N -n "$NODE" -o "%T" 2>/dev/null | head -n 1; }

start() {
  [ "$(id -u)" -eq 0 ] || die "start needs root (the node daemon starts jobs as their users); run it with sudo"
  install_packages
  if alive "$DIR/run/munged.pid" >/dev/null && alive "$DIR/run/slurmctld.pid" >/dev/null &&
     alive "$DIR/run/slurmd.pid" >/dev/null && [ "$(node_state)" = idle ]; then
    say "already running; node $NODE is idle"
    return 0
  fi
  stop quiet
  write_config
  [ -s /etc/munge/munge.key ] || die "no munge key in /etc/munge/munge.key (reinstall munge)"
  munged --force --socket="$MUNGE_SOCKET" --pid-file="$DIR/run/munged.pid" \
    --log-file="$DIR/log/munged.log" --seed-file="$DIR/munge/munged.seed" \
    --key-file=/etc/munge/munge.key
  slurmctld -f "$CONF"
  slurmd -f "$CONF" -N "$NODE"
  local i state=""
  for i in $(seq 1 60); do
    state="$(node_state || true)"
    case "$state" in
      idle) say "running; node $NODE is idle ($CPUS CPUs, $MEMORY MB); export SLURM_CONF=$CONF"; return 0 ;;
      down*|drain*) scontrol update NodeName="$NODE" State=RESUME 2>/dev/null || true ;;
    esac
    sleep 0.5
  done
  echo "--- slurmctld.log" >&2; tail -n 20 "$DIR/log/slurmctld.log" >&2 || true
  echo "--- slurmd.log" >&2; tail -n 20 "$DIR/log/slurmd.log" >&2 || true
  stop quiet
  die "node $NODE did not become idle within 30 s (state: ${state:-unknown}); logs above"
}

# Stops a daemon by its pid file: TERM, then KILL after 10 s.
stop_daemon() {
  local name="$1" file="$DIR/run/$1.pid" pid i
  pid="$(alive "$file")" || { rm -f "$file"; return 0; }
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 20); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$file"; return 0; }
    sleep 0.5
  done
  say "$name ($pid) did not stop; killing it"
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

stop() {
  [ -d "$DIR" ] || { [ "${1:-}" = quiet ] || say "not running"; return 0; }
  # Jobs first, so that no job step outlives its node daemon.
  if alive "$DIR/run/slurmctld.pid" >/dev/null; then
    scancel --quiet --partition=debug 2>/dev/null || true
    local i
    for i in $(seq 1 30); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.5
    done
  fi
  stop_daemon slurmd
  # Job steps left behind by a node daemon that was killed.
  local pid
  for pid in $(pgrep -f "^slurmstepd: \[" 2>/dev/null || true); do
    if grep -qa -- "$DIR" "/proc/$pid/environ" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  done
  stop_daemon slurmctld
  stop_daemon munged
  [ "${1:-}" = quiet ] || say "stopped"
}

status() {
  local d up=0
  for d in munged slurmctld slurmd; do
    if pid="$(alive "$DIR/run/$d.pid")"; then echo "$d: running (pid $pid)"; up=$((up + 1)); else echo "$d: stopped"; fi
  done
  if [ "$up" -eq 3 ]; then
    sinfo -N -o "%N %T %c %m" 2>/dev/null || true
    squeue 2>/dev/null || true
  fi
  [ "$up" -eq 3 ]
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  env) echo "export SLURM_CONF=$CONF" ;;
  *) die "usage: bash tools/slurm.sh start|stop|status|env" ;;
esac
