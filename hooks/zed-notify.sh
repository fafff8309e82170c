#!/bin/sh
# A zedlet: the ZFS event daemon's events that an administrator must hear of,
# as notifications of the device.
#
#   ln -s /usr/share/nivo-webapi/hooks/zed-notify.sh /etc/zfs/zed.d/all-nivo-notify.sh
#
# ZED runs every "all-" zedlet for every event with ZEVENT_* set; this one
# speaks only for faults, scrub and resilver ends, and stays silent for the
# rest (history and configuration events come by the hundred).
set -u
notify=${NIVO_NOTIFY:-nivo-notify}
class=${ZEVENT_SUBCLASS:-}
pool=${ZEVENT_POOL:-?}
vdev=${ZEVENT_VDEV_PATH:-}
state=${ZEVENT_VDEV_STATE_STR:-}

severity=
case $class in
  statechange)
    case $state in
      FAULTED | UNAVAIL | REMOVED) event=DiskFailed ;;
      DEGRADED) event=VolumeDegraded ;;
      *) exit 0 ;;
    esac
    title="ZFS pool $pool: ${vdev:-a device} is $state" ;;
  resilver_finish)
    event=VolumeRebuilt title="ZFS pool $pool: resilver finished" ;;
  scrub_finish)
    event=Custom severity=info title="ZFS pool $pool: scrub finished" ;;
  io | checksum | data)
    event=DiskSmartWarning title="ZFS pool $pool: $class errors${vdev:+ on $vdev}" ;;
  *) exit 0 ;;
esac
body=$(printf 'ZFS event %s (id %s) on pool %s%s.\n' "${ZEVENT_CLASS:-$class}" \
  "${ZEVENT_EID:-?}" "$pool" "${vdev:+, device $vdev}")
if [ -n "${ZPOOL:-}" ] && [ -x "$ZPOOL" ]; then
  body=$(printf '%s\n\n%s\n' "$body" "$("$ZPOOL" status "$pool" 2>&1)")
fi

exec "$notify" --event "$event" ${severity:+--severity "$severity"} \
  --field "pool=$pool" --field "zevent=$class" ${vdev:+--field "device=$vdev"} \
  --subject "$title" --body "$body" >/dev/null
