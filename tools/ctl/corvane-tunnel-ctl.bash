# bash completion for corvane-tunnel-ctl                  -*- shell-script -*-
# Installed where bash-completion loads it on demand
# (share/bash-completion/completions/corvane-tunnel-ctl).

_corvane_tunnel_ctl()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --socket)
            _filedir
            return
            ;;
        --timeout | --mtu | --route | --name)
            # A value of the user's own: nothing to offer.
            return
            ;;
    esac
    $split && return

    # The command, if one was given already: the first word that is neither an
    # option nor an option's value.
    local i command= ended=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --) ended=1 ;;
            --socket | --timeout | --mtu | --route | --name) [[ $ended ]] || ((i++)) ;;
            -*) [[ $ended ]] && { command=${words[i]}; break; } ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ $cur == -* && ! $ended ]]; then
        local options="--socket --json --no-wait --timeout --mtu --unchecked --route --routes-none --name
            --names-none --help --version"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    if [[ ! $command ]]; then
        COMPREPLY=($(compgen -W "open status help" -- "$cur"))
    fi
} &&
    complete -F _corvane_tunnel_ctl corvane-tunnel-ctl

# ex: filetype=sh
