#!/usr/bin/python3
"""Reads the real window through at-spi, as a screen reader does: for each view
of the table, what its objects are named and described. Run by a11y.sh, which
starts the program under Xvfb with its own session bus.

    a11y.py PROJECT_TITLE
"""
import re
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

LIMIT = 30.0
project = sys.argv[1]
failures = []


def walk(obj):
    """The object and everything under it; what leaves while it is read is passed over."""
    yield obj
    try:
        count = obj.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = obj.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            yield from walk(child)


def app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == 'qox-util':
            return a
    return None


def text_of(obj):
    if 'Text' not in obj.get_interfaces():
        return None
    return Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj))


def find_all(pred):
    root = app()
    if root is None:
        return []
    found = []
    for obj in walk(root):
        try:
            if pred(obj):
                found.append(obj)
        except GLib.Error:
            pass  # an object that left while it was read
    return found


def wait_for(what, pred):
    """The objects `pred` accepts, once there are some; a failure after the limit."""
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        got = find_all(pred)
        if got:
            return got
        time.sleep(0.2)
    raise SystemExit('FALHOU: ' + what + ' (após ' + str(int(LIMIT)) + ' s)\n' + dump())


def dump():
    root = app()
    if root is None:
        return '(sem o programa no barramento de acessibilidade)'
    lines = []

    def go(obj, depth):
        lines.append('  ' * depth + '[%s] %r desc=%r text=%r' % (obj.get_role_name(), obj.get_name(),
                                                                 obj.get_description(), text_of(obj)))
        for i in range(obj.get_child_count()):
            c = obj.get_child_at_index(i)
            if c is not None:
                go(c, depth + 1)
    go(root, 0)
    return '\n'.join(lines)


def role_named(role, name):
    return lambda o: re.fullmatch(role, o.get_role_name()) is not None and re.fullmatch(name, o.get_name() or '') is not None


def press(name):
    """Presses the control of that name, a button or a toggle, as a screen reader's user does."""
    obj = wait_for('um botão "' + name + '"', lambda o: o.get_role_name() in ('push button', 'toggle button') and
                   re.fullmatch(name, o.get_name() or '') is not None)[0]
    Atspi.Action.do_action(obj, 0)


def focused():
    return [o for o in find_all(lambda o: o.get_state_set().contains(Atspi.StateType.FOCUSED))
            if o.get_role_name() not in ('document web', 'scroll pane', 'frame')]


def check(view, role, name, description=None):
    """One row: an object of `role` whose name (and description) match, in time."""
    def ok(o):
        if not role_named(role, name)(o):
            return False
        return description is None or re.fullmatch(description, o.get_description() or '', re.S) is not None
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        if find_all(ok):
            return
        time.sleep(0.2)
    seen = ['%r desc=%r' % (o.get_name(), o.get_description())
            for o in find_all(lambda o: re.fullmatch(role, o.get_role_name()) is not None)]
    failures.append('%s: nenhum %s com o nome /%s/%s; há: %s' % (
        view, role, name, ' e a descrição /%s/' % description if description else '', '; '.join(seen)))


Atspi.init()
wait_for('a página na árvore de acessibilidade', lambda o: o.get_role_name() == 'document web')

# Ao vivo: each card says its figure with what it counts. The project's own
# server makes the dev figure one at least.
view = 'Ao vivo'
for name in (r'Dev servers [1-9]\d*', r'Bancos \d+', r'Memória deles \d+(\.\d)? (MB|GB)'):
    check(view, 'panel', name)
check(view, 'push button', r'Encerrar [1-9]\d* dev servers', r'[1-9]\d* em execução, junto com os processos que cada um iniciou')

# The toast's live region is there before any message, so its first one is heard.
def live_region(o):
    return o.get_role_name() == 'status bar' and (o.get_attributes() or {}).get('container-live') == 'polite'


regions = find_all(live_region)
if not regions:
    failures.append('Ao vivo: a região que anuncia os avisos não existe antes do primeiro aviso')

# The project's row: choosing it is a toggle with its state; its pane's cards
# carry their figures.
view = 'Ao vivo › ' + project
press('Selecionar ' + re.escape(project))
check(view, 'toggle button', 'Selecionar ' + re.escape(project))
end = time.monotonic() + LIMIT
pressed = []
while not pressed and time.monotonic() < end:
    pressed = [o for o in find_all(role_named('toggle button', 'Selecionar ' + re.escape(project)))
               if o.get_state_set().contains(Atspi.StateType.PRESSED)]
    time.sleep(0.2)
if not pressed:
    failures.append(view + ': "Selecionar" escolhido sem o estado pressionado')
press('Selecionar ' + re.escape(project))
press(re.escape(project) + r', .*')
for name in (r'Memória \d+(\.\d)? (MB|GB)', r'Ativo há .+', r'Processos \d+ no grupo', r'Portas .*\d+.*'):
    check(view, 'panel', name)
check(view, 'push button', r'Abrir :\d+ no navegador')

# A chat with a program that is installed but not signed in: focus lands on
# the button with the reason as its description.
view = 'Chat com o Claude'
press('Claude')
check(view, 'push button', 'Fazer login', r'Conecte o Claude O Claude Code está instalado, mas ainda não está conectado.*')
if not [o for o in focused() if o.get_name() == 'Fazer login']:
    failures.append(view + ': o foco não está em "Fazer login": ' + ', '.join(o.get_name() for o in focused()))

# No terminal to open: the toast tells so in the region that was there, with
# the command that does it by hand.
press('Fazer login')
want = ('Erro: não consegui abrir o terminal de login: nenhum terminal encontrado (x-terminal-emulator, '
        'gnome-terminal, konsole, xterm). Rode “claude auth login” num terminal e toque em “Já conectei”.')
end = time.monotonic() + LIMIT
said = None
while regions and time.monotonic() < end:
    said = text_of(regions[0])
    if said == want:
        break
    time.sleep(0.2)
if said != want:
    failures.append('aviso: a região que já existia diz %r; as regiões agora: %r' % (
        said, [text_of(o) for o in find_all(live_region)]))

# Ajustes › Geral: a switch is named by its title, its hint is its description.
view = 'Ajustes › Geral'
press('Ajustes')
check(view, 'check box|toggle button|switch', 'Iniciar com o sistema', 'fica só na bandeja, sem abrir a janela')

# Tab past the dialog's last control comes round to its first, never to an
# unnamed stop of the window.
close = wait_for('o botão "Fechar os ajustes"', role_named('push button', 'Fechar os ajustes'))[0]
Atspi.Component.grab_focus(close)
wait_for('o foco em "Fechar os ajustes"', lambda o: o.get_name() == 'Fechar os ajustes' and
         o.get_state_set().contains(Atspi.StateType.FOCUSED))
Atspi.generate_keyboard_event(0xff09, None, Atspi.KeySynthType.PRESSRELEASE | Atspi.KeySynthType.SYM)  # Tab
end = time.monotonic() + LIMIT
while time.monotonic() < end and [o.get_name() for o in focused()] != ['Geral']:
    time.sleep(0.2)
if [o.get_name() for o in focused()] != ['Geral']:
    failures.append(view + ': Tab depois de "Fechar os ajustes" foi para ' +
                    repr([(o.get_role_name(), o.get_name()) for o in focused()]))

# Ajustes › Contas: the current section is marked; each service's button
# says whose it is and its state.
view = 'Ajustes › Contas'
press('Contas')
if not [o for o in find_all(role_named('push button', 'Contas')) if (o.get_attributes() or {}).get('current') == 'page']:
    failures.append(view + ': a seção mostrada não está marcada como a atual')
for service, state in (('Supabase', 'Nenhuma conta conectada'), ('Vercel', 'Nenhuma conta conectada'),
                       ('WhatsApp', r'.+')):
    check(view, 'push button', 'Conectar ' + service, state)
    check(view, 'panel', service + ' ' + state)

# Ajustes › Acesso remoto: the question that turns it on starts on the safe choice.
view = 'Ajustes › Acesso remoto'
press('Acesso remoto')
switch = wait_for('a chave do acesso remoto', role_named('check box|toggle button|switch',
                                                         'Deixar aparelhos pareados falarem com este PC'))[0]
Atspi.Action.do_action(switch, 0)
wait_for('a pergunta "Ligar o acesso remoto?"', role_named('heading', re.escape('Ligar o acesso remoto?')))
end = time.monotonic() + LIMIT
while time.monotonic() < end and not [o for o in focused() if o.get_name() == 'Cancelar']:
    time.sleep(0.2)
if not [o for o in focused() if o.get_name() == 'Cancelar']:
    failures.append(view + ': a pergunta começa em ' + ', '.join(repr(o.get_name()) for o in focused()))
press('Cancelar')

if failures:
    print('\n'.join('FALHOU: ' + f for f in failures))
    sys.exit(1)
print('ok: a árvore de acessibilidade diz o que a janela mostra')
