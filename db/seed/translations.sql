-- Languages and the server's own texts. Loaded at every start of the development database, so
-- every statement is safe to run again: fixed ids, and a rerun rewrites the rows in place.
--
-- Language ids: 1 English (the default), 2 Polish. The new-user notice to the administrator takes
-- its title from language 2, and mail in an unknown language falls back to language 1.

SET NAMES utf8mb4;

INSERT INTO kelvra_language
  (id, created_at, name, iso_code, lang_code, date_format, date_format_short, rtl, is_default, active, flag)
VALUES
  (1, '2024-01-01 00:00:00.000', 'English', 'en', 'en-GB', 'DD/MM/YYYY HH:mm', 'DD/MM/YYYY', 0, 1, 1, 'gb'),
  (2, '2024-01-01 00:00:00.000', 'Polski', 'pl', 'pl-PL', 'DD.MM.YYYY HH:mm', 'DD.MM.YYYY', 0, 0, 1, 'pl')
ON DUPLICATE KEY UPDATE
  name = VALUES(name), iso_code = VALUES(iso_code), lang_code = VALUES(lang_code),
  date_format = VALUES(date_format), date_format_short = VALUES(date_format_short), rtl = VALUES(rtl),
  is_default = VALUES(is_default), active = VALUES(active), flag = VALUES(flag), deleted_at = NULL;

INSERT INTO kelvra_scopes (id, name) VALUES (1, 'Backend')
ON DUPLICATE KEY UPDATE name = VALUES(name);

-- Keys without a dot live in "be"; the others in the component named before the dot.
INSERT INTO kelvra_components (id, name) VALUES (1, 'be'), (2, 'error'), (3, 'auth'), (4, 'email')
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO kelvra_translations (lang_id, scope_id, component_id, `key`, data) VALUES
  -- be
  (1, 1, 1, 'message_ok', 'OK'),
  (2, 1, 1, 'message_ok', 'OK'),
  (1, 1, 1, 'message_nok', 'Something went wrong'),
  (2, 1, 1, 'message_nok', 'Coś poszło nie tak'),
  (1, 1, 1, 'translations_loaded', 'Translations loaded'),
  (2, 1, 1, 'translations_loaded', 'Tłumaczenia zostały wczytane'),
  (1, 1, 1, 'translations_not_loaded', 'Translations could not be loaded'),
  (2, 1, 1, 'translations_not_loaded', 'Nie udało się wczytać tłumaczeń'),
  (1, 1, 1, 'langs_loaded', 'Languages and translations reloaded'),
  (2, 1, 1, 'langs_loaded', 'Języki i tłumaczenia zostały wczytane ponownie'),
  (1, 1, 1, 'langs_not_loaded', 'Languages and translations could not be reloaded'),
  (2, 1, 1, 'langs_not_loaded', 'Nie udało się ponownie wczytać języków i tłumaczeń'),

  -- error
  (1, 1, 2, 'err_invalid_body', 'Invalid request body'),
  (2, 1, 2, 'err_invalid_body', 'Nieprawidłowa treść żądania'),
  (1, 1, 2, 'err_invalid_credentials', 'Invalid email or password'),
  (2, 1, 2, 'err_invalid_credentials', 'Nieprawidłowy adres e-mail lub hasło'),
  (1, 1, 2, 'err_not_authenticated', 'Not authenticated'),
  (2, 1, 2, 'err_not_authenticated', 'Brak uwierzytelnienia'),
  (1, 1, 2, 'err_user_not_found', 'User not found'),
  (2, 1, 2, 'err_user_not_found', 'Nie znaleziono użytkownika'),
  (1, 1, 2, 'err_user_inactive', 'User account is inactive'),
  (2, 1, 2, 'err_user_inactive', 'Konto użytkownika jest nieaktywne'),
  (1, 1, 2, 'err_email_not_verified', 'Email address has not been verified'),
  (2, 1, 2, 'err_email_not_verified', 'Adres e-mail nie został zweryfikowany'),
  (1, 1, 2, 'err_email_exists', 'An account with this email already exists'),
  (2, 1, 2, 'err_email_exists', 'Konto z tym adresem e-mail już istnieje'),
  (1, 1, 2, 'err_invalid_token', 'Invalid token'),
  (2, 1, 2, 'err_invalid_token', 'Nieprawidłowy token'),
  (1, 1, 2, 'err_token_expired', 'Token has expired'),
  (2, 1, 2, 'err_token_expired', 'Token wygasł'),
  (1, 1, 2, 'err_first_last_name_required', 'First and last name are required'),
  (2, 1, 2, 'err_first_last_name_required', 'Imię i nazwisko są wymagane'),
  (1, 1, 2, 'err_email_required', 'Email is required'),
  (2, 1, 2, 'err_email_required', 'Adres e-mail jest wymagany'),
  (1, 1, 2, 'err_email_password_required', 'Email and password are required'),
  (2, 1, 2, 'err_email_password_required', 'Adres e-mail i hasło są wymagane'),
  (1, 1, 2, 'err_token_required', 'Token is required'),
  (2, 1, 2, 'err_token_required', 'Token jest wymagany'),
  (1, 1, 2, 'err_refresh_token_required', 'Refresh token is required'),
  (2, 1, 2, 'err_refresh_token_required', 'Token odświeżania jest wymagany'),
  (1, 1, 2, 'err_invalid_reset_token', 'Invalid password reset token'),
  (2, 1, 2, 'err_invalid_reset_token', 'Nieprawidłowy token resetowania hasła'),
  (1, 1, 2, 'err_reset_token_expired', 'Password reset token has expired'),
  (2, 1, 2, 'err_reset_token_expired', 'Token resetowania hasła wygasł'),
  (1, 1, 2, 'err_passwords_do_not_match', 'Passwords do not match'),
  (2, 1, 2, 'err_passwords_do_not_match', 'Hasła nie są zgodne'),
  (1, 1, 2, 'err_invalid_password', 'Password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter and one digit'),
  (2, 1, 2, 'err_invalid_password', 'Hasło musi mieć co najmniej 10 znaków i zawierać co najmniej jedną małą literę, jedną wielką literę i jedną cyfrę'),
  (1, 1, 2, 'err_token_password_required', 'Token and password are required'),
  (2, 1, 2, 'err_token_password_required', 'Token i hasło są wymagane'),
  (1, 1, 2, 'err_invalid_verification_token', 'Invalid verification token'),
  (2, 1, 2, 'err_invalid_verification_token', 'Nieprawidłowy token weryfikacyjny'),
  (1, 1, 2, 'err_verification_token_expired', 'Verification token has expired'),
  (2, 1, 2, 'err_verification_token_expired', 'Token weryfikacyjny wygasł'),
  (1, 1, 2, 'err_bad_repo_id_attribute', 'Invalid repository id'),
  (2, 1, 2, 'err_bad_repo_id_attribute', 'Nieprawidłowy identyfikator repozytorium'),
  (1, 1, 2, 'err_bad_year_attribute', 'Invalid year'),
  (2, 1, 2, 'err_bad_year_attribute', 'Nieprawidłowy rok'),
  (1, 1, 2, 'err_bad_quarter_attribute', 'Invalid quarter'),
  (2, 1, 2, 'err_bad_quarter_attribute', 'Nieprawidłowy kwartał'),
  (1, 1, 2, 'err_bad_paging', 'Invalid paging parameters'),
  (2, 1, 2, 'err_bad_paging', 'Nieprawidłowe parametry stronicowania'),
  (1, 1, 2, 'err_invalid_repo_id', 'Repository not accessible'),
  (2, 1, 2, 'err_invalid_repo_id', 'Brak dostępu do repozytorium'),
  (1, 1, 2, 'err_internal_server_error', 'Internal server error'),
  (2, 1, 2, 'err_internal_server_error', 'Wewnętrzny błąd serwera'),
  (1, 1, 2, 'err_admin_required', 'Only administrators may do this'),
  (2, 1, 2, 'err_admin_required', 'Tylko administrator może to zrobić'),
  (1, 1, 2, 'err_bad_customer_id', 'Invalid customer id'),
  (2, 1, 2, 'err_bad_customer_id', 'Nieprawidłowy identyfikator klienta'),
  (1, 1, 2, 'err_customer_not_found', 'Customer not found'),
  (2, 1, 2, 'err_customer_not_found', 'Nie znaleziono klienta'),
  (1, 1, 2, 'err_repository_not_found', 'Repository not found'),
  (2, 1, 2, 'err_repository_not_found', 'Nie znaleziono repozytorium'),
  (1, 1, 2, 'err_bad_search_query', 'Invalid search text'),
  (2, 1, 2, 'err_bad_search_query', 'Nieprawidłowy tekst wyszukiwania'),
  (1, 1, 2, 'err_bad_role', 'Invalid role'),
  (2, 1, 2, 'err_bad_role', 'Nieprawidłowa rola'),
  (1, 1, 2, 'err_cannot_change_own_account', 'Administrators cannot deactivate or demote themselves'),
  (2, 1, 2, 'err_cannot_change_own_account', 'Administrator nie może dezaktywować ani zdegradować samego siebie'),

  -- auth
  (1, 1, 3, 'auth_if_account_exists', 'If an account with this email exists, a password reset link has been sent to it'),
  (2, 1, 3, 'auth_if_account_exists', 'Jeśli istnieje konto z tym adresem e-mail, wysłaliśmy na nie link do resetowania hasła'),
  (1, 1, 3, 'auth_logged_out_successfully', 'Logged out successfully'),
  (2, 1, 3, 'auth_logged_out_successfully', 'Wylogowano pomyślnie'),
  (1, 1, 3, 'auth_password_reset_successfully', 'Your password has been reset'),
  (2, 1, 3, 'auth_password_reset_successfully', 'Hasło zostało zresetowane'),
  (1, 1, 3, 'auth_registration_successful', 'Registration successful. Please check your email to verify your account'),
  (2, 1, 3, 'auth_registration_successful', 'Rejestracja zakończona. Sprawdź skrzynkę e-mail, aby potwierdzić konto'),

  -- email
  (1, 1, 4, 'email_verification_subject', 'Verify your email address'),
  (2, 1, 4, 'email_verification_subject', 'Potwierdź swój adres e-mail'),
  (1, 1, 4, 'email_verification_title', 'Email verification'),
  (2, 1, 4, 'email_verification_title', 'Potwierdzenie adresu e-mail'),
  (1, 1, 4, 'email_verification_message1', 'Thank you for registering. Please confirm your email address by clicking the button below.'),
  (2, 1, 4, 'email_verification_message1', 'Dziękujemy za rejestrację. Potwierdź swój adres e-mail, klikając poniższy przycisk.'),
  (1, 1, 4, 'email_verification_note', 'This link is valid for 24 hours.'),
  (2, 1, 4, 'email_verification_note', 'Ten link jest ważny przez 24 godziny.'),
  (1, 1, 4, 'email_verify_button', 'Verify email'),
  (2, 1, 4, 'email_verify_button', 'Potwierdź adres e-mail'),
  (1, 1, 4, 'email_password_reset_subject', 'Reset your password'),
  (2, 1, 4, 'email_password_reset_subject', 'Zresetuj hasło'),
  (1, 1, 4, 'email_password_reset_title', 'Password reset'),
  (2, 1, 4, 'email_password_reset_title', 'Resetowanie hasła'),
  (1, 1, 4, 'email_password_reset_message1', 'We received a request to reset your password. Click the button below to choose a new one.'),
  (2, 1, 4, 'email_password_reset_message1', 'Otrzymaliśmy prośbę o zresetowanie Twojego hasła. Kliknij poniższy przycisk, aby ustawić nowe.'),
  (1, 1, 4, 'email_password_reset_warning', 'This link is valid for 1 hour and can be used only once.'),
  (2, 1, 4, 'email_password_reset_warning', 'Ten link jest ważny przez 1 godzinę i można go użyć tylko raz.'),
  (1, 1, 4, 'email_reset_button', 'Reset password'),
  (2, 1, 4, 'email_reset_button', 'Zresetuj hasło'),
  (1, 1, 4, 'email_warning_title', 'Important:'),
  (2, 1, 4, 'email_warning_title', 'Ważne:'),
  (1, 1, 4, 'email_ignore', 'If you did not create an account, you can safely ignore this email.'),
  (2, 1, 4, 'email_ignore', 'Jeśli to nie Ty zakładałeś konto, zignoruj tę wiadomość.'),
  (1, 1, 4, 'email_ignore_reset', 'If you did not ask for a password reset, you can safely ignore this email; your password stays unchanged.'),
  (2, 1, 4, 'email_ignore_reset', 'Jeśli nie prosiłeś o zresetowanie hasła, zignoruj tę wiadomość; Twoje hasło pozostanie bez zmian.'),
  (1, 1, 4, 'email_greeting', 'Hello,'),
  (2, 1, 4, 'email_greeting', 'Dzień dobry,'),
  (1, 1, 4, 'email_or_copy', 'Or copy and paste this link into your browser:'),
  (2, 1, 4, 'email_or_copy', 'Możesz też skopiować ten link i wkleić go w przeglądarce:'),
  (1, 1, 4, 'email_footer', 'This is an automated message. Please do not reply.'),
  (2, 1, 4, 'email_footer', 'To jest wiadomość automatyczna. Prosimy na nią nie odpowiadać.'),
  (1, 1, 4, 'email_admin_notification_title', 'New user registration'),
  (2, 1, 4, 'email_admin_notification_title', 'Rejestracja nowego użytkownika')
ON DUPLICATE KEY UPDATE data = VALUES(data);
