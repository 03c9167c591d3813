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
        --json)
            # Its value only after "=": "--json pretty" would be an operand.
            if $split; then
                COMPREPLY=($(compgen -W "short pretty" -- "$cur"))
                return
            fi
            ;;
        --timeout | --mtu | --route | --name)
            # A value of the user's own: nothing to offer.
            return
            ;;
    esac
    $split && return

    # The command and the number of its operands given already (the words
    # that are neither options nor an option's value), and the socket the
    # line names. The words are whole here: "--socket=PATH" is one.
    local i word command= ended= socket= operands=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ ! $ended ]]; then
            case $word in
                --)
                    ended=1
                    continue
                    ;;
                --socket)
                    socket=${words[++i]}
                    continue
                    ;;
                --socket=*)
                    socket=${word#--socket=}
                    continue
                    ;;
                --timeout | --mtu | --route | --name)
                    ((i++))
                    continue
                    ;;
                -?*) continue ;;
            esac
        fi
        if [[ $command ]]; then
            ((operands++))
        else
            command=$word
        fi
    done

    # Each command's own options; before the command, all of them.
    local common="--socket --json= --no-color --timeout --help --version"
    local open_only="--no-wait --mtu --unchecked --route --routes-none --name --names-none"
    if [[ $cur == -* && ! $ended ]]; then
        local options
        case $command in
            status) options="$common --no-legend" ;;
            open) options="$common $open_only" ;;
            help) return ;;
            *) options="$common --no-legend $open_only" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    case $command in
        '')
            COMPREPLY=($(compgen -W "open status help" -- "$cur"))
            ;;
        status)
            # The devices the helper shows this user, from its JSON.
            ((operands == 0)) || return
            local listing device devices=()
            listing=$("$1" ${socket:+--socket "$socket"} --timeout 2 --json=short status 2>/dev/null) || return
            while [[ $listing =~ \"device\":\"([a-z0-9]+)\"(.*) ]]; do
                devices+=("${BASH_REMATCH[1]}")
                listing=${BASH_REMATCH[2]}
            done
            COMPREPLY=($(compgen -W "${devices[*]}" -- "$cur"))
            ;;
    esac
} &&
    complete -F _corvane_tunnel_ctl corvane-tunnel-ctl

# ex: filetype=sh
