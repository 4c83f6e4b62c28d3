# bash completion for korlink: commands, their options, probe file names as
# the library searches for them, trace flags, and the files serve reads.

# Probe file names in the directories the library searches, in its order.
_korlink_probe_files()
{
  local dir file
  for dir in "${XDG_CONFIG_HOME:-$HOME/.config}/korvane" "$HOME/.korvane/config" /etc/korvane; do
    for file in "$dir"/*.prb; do
      [[ -f $file ]] && printf '%s\n' "${file##*/}"
    done
  done
}

_korlink()
{
  local cur prev words cword
  _init_completion || return

  local global='--probe --trace --help --version'
  local -A options=(
    [discover]='--wait --help'
    [log]='--link --ev --since --until --follow -f --json --pcapng --help'
    [parse]='--file --json --trace --help'
    [ports]='--json --probe --help'
    [scan]='--probe --trace --limit --why --help'
    [send]='--probe --trace --link --layer --hex --timeout --framed --help'
    [serve]='--probe --trace --config --listen --tokens --tls-cert --tls-key --client-ca --read-only --limit --no-announce --help'
    [shell]='--probe --trace --link --layer --hex --timeout --framed --limit --help'
    [token]='--help'
  )

  local command='' i
  for ((i = 1; i < cword; i++)); do
    if [[ -n ${options[${words[i]}]+set} ]]; then
      command=${words[i]}
      break
    fi
  done

  case $prev in
    --probe)
      mapfile -t COMPREPLY < <(compgen -W "$(_korlink_probe_files)" -- "$cur")
      return
      ;;
    --trace)
      mapfile -t COMPREPLY < <(compgen -W '0x0004 0x0080 0x0100 0x0200 0x0184 0x0384' -- "$cur")
      return
      ;;
    -f | --file)
      _filedir prb
      return
      ;;
    --config | --tokens | --tls-cert | --tls-key | --client-ca)
      _filedir
      return
      ;;
    --layer)
      mapfile -t COMPREPLY < <(compgen -W '0 1' -- "$cur")
      return
      ;;
    --link | --limit | --timeout | --listen | --read-only | --wait)
      return
      ;;
  esac

  if [[ -n $command && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${options[$command]}" -- "$cur")
  elif [[ -z $command && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$global" -- "$cur")
  elif [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${!options[*]}" -- "$cur")
  fi
} && complete -F _korlink korlink
